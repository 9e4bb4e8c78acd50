// Bounded multi-receiver broadcast channel. Every receiver sees every message sent after it subscribed,
// in order; a receiver that falls more than `capacity` messages behind loses the oldest ones and is told
// how many it missed. Senders never wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pelvaro::broadcast {

template <class T>
class Sender;
template <class T>
class Receiver;

enum class RecvStatus {
    Value,   // `value` holds the next message
    Empty,   // nothing new yet
    Lagged,  // `missed` messages were overwritten before this receiver read them; the next call goes on
    Closed,  // every sender is gone and everything was read
};

template <class T>
struct RecvResult {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;
    std::uint64_t missed = 0;
};

namespace detail {

template <class T>
struct Shared {
    explicit Shared(std::size_t cap) : slots(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::vector<std::optional<T>> slots;  // message with sequence s lives in slots[s % size]
    std::uint64_t next_seq = 0;           // sequence of the next message sent
    std::size_t senders = 0;
    std::size_t receivers = 0;

    std::uint64_t oldest() const {
        return next_seq > slots.size() ? next_seq - slots.size() : 0;
    }
};

}  // namespace detail

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : shared_(other.shared_) { attach(); }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            detach();
            shared_ = other.shared_;
            attach();
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Stores the message for every current receiver; false (message dropped) when there is none.
    bool send(T value) {
        if (!shared_) return false;
        std::lock_guard lock(shared_->mutex);
        if (shared_->receivers == 0) return false;
        auto& s = *shared_;
        s.slots[s.next_seq % s.slots.size()] = std::move(value);
        ++s.next_seq;
        return true;
    }

    // A new receiver that sees messages sent from now on.
    Receiver<T> subscribe() const { return Receiver<T>(shared_); }

    explicit operator bool() const noexcept { return shared_ != nullptr; }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);

    explicit Sender(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) { attach(); }

    void attach() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    void detach() {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            --shared_->senders;
        }
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            detach();
            shared_ = std::move(other.shared_);
            next_ = other.next_;
        }
        return *this;
    }
    ~Receiver() { detach(); }

    RecvResult<T> try_recv() {
        if (!shared_) return {RecvStatus::Closed, std::nullopt, 0};
        std::lock_guard lock(shared_->mutex);
        return take();
    }

  private:
    friend class Sender<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);

    explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
        next_ = shared_->next_seq;
    }

    // Caller holds the mutex.
    RecvResult<T> take() {
        auto& s = *shared_;
        const std::uint64_t oldest = s.oldest();
        if (next_ < oldest) {
            const std::uint64_t missed = oldest - next_;
            next_ = oldest;
            return {RecvStatus::Lagged, std::nullopt, missed};
        }
        if (next_ == s.next_seq) {
            return {s.senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt, 0};
        }
        RecvResult<T> r{RecvStatus::Value, s.slots[next_ % s.slots.size()], 0};
        ++next_;
        return r;
    }

    void detach() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        --shared_->receivers;
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
    std::uint64_t next_ = 0;
};

// A channel that keeps the last `capacity` messages for slow receivers.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto shared = std::make_shared<detail::Shared<T>>(capacity);
    Sender<T> tx(shared);
    Receiver<T> rx(shared);
    return {std::move(tx), std::move(rx)};
}

}  // namespace pelvaro::broadcast
