// EgressChannel: the bounded queue of record batches from a lane's consumer thread (one producer:
// the tick flush and the BIRTH alias corrections) to its egress thread (one consumer).
//
// Both indices run from 0 to 2 x capacity - 1 and back to 0, so full and empty differ without a
// spare slot; index i lies in buffer position i, or i - capacity when i >= capacity. Each side
// writes only its own index (release) and keeps a cached copy of the other's (reloaded with acquire
// only when the cached one says full or empty).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pelvaro/engine/arena.hpp"
#include "pelvaro/ipc/egress_batch.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::engine {

struct EgressChannel {
    explicit EgressChannel(std::unique_ptr<ipc::EgressBatch[]> b, std::uint64_t cap)
        : buffer(std::move(b)), capacity(cap) {}

    alignas(kCacheLine) std::atomic<std::uint64_t> consumer_index{0};  // written by the egress thread
    alignas(kCacheLine) std::atomic<std::uint64_t> producer_index{0};  // written by the consumer thread
    // Read-only after construction. Entries still queued when the last holder lets go are dropped
    // with their batches.
    alignas(kCacheLine) std::unique_ptr<ipc::EgressBatch[]> buffer;
    std::uint64_t capacity;
};

namespace detail {
inline std::uint64_t egress_advance(std::uint64_t i, std::uint64_t wrap) noexcept {
    return i + 1 == wrap ? 0 : i + 1;
}
inline std::uint64_t egress_position(std::uint64_t i, std::uint64_t capacity) noexcept {
    return i < capacity ? i : i - capacity;
}
}  // namespace detail

// The consumer thread's end. Each end sits on cache lines of its own, wherever it is kept.
class alignas(kCacheLine) EgressProducer {
  public:
    explicit EgressProducer(std::shared_ptr<EgressChannel> ch)
        : ch_(std::move(ch)), buf_(ch_->buffer.get()), capacity_(ch_->capacity), wrap_(2 * capacity_) {}

    std::uint64_t capacity() const noexcept { return capacity_; }

  private:
    friend bool egress_push(EgressProducer& q, ipc::EgressBatch&& entry) noexcept;
    friend bool egress_has_room(EgressProducer& q) noexcept;

    std::uint64_t length(std::uint64_t c) const noexcept { return p_ >= c ? p_ - c : p_ + wrap_ - c; }

    std::shared_ptr<EgressChannel> ch_;
    ipc::EgressBatch* buf_;
    std::uint64_t capacity_;
    std::uint64_t wrap_;
    std::uint64_t p_ = 0;         // own producer index
    std::uint64_t c_cached_ = 0;  // cached consumer index
};

// The egress thread's end.
class alignas(kCacheLine) EgressConsumer {
  public:
    explicit EgressConsumer(std::shared_ptr<EgressChannel> ch)
        : ch_(std::move(ch)), buf_(ch_->buffer.get()), capacity_(ch_->capacity), wrap_(2 * capacity_) {}

    std::uint64_t capacity() const noexcept { return capacity_; }

  private:
    friend std::optional<ipc::EgressBatch> egress_pop(EgressConsumer& q) noexcept;

    std::shared_ptr<EgressChannel> ch_;
    ipc::EgressBatch* buf_;
    std::uint64_t capacity_;
    std::uint64_t wrap_;
    std::uint64_t c_ = 0;         // own consumer index
    std::uint64_t p_cached_ = 0;  // cached producer index
};

// Whether the next egress_push will queue its entry: only this end pushes, and the egress thread only
// makes room.
inline bool egress_has_room(EgressProducer& q) noexcept {
    if (q.length(q.c_cached_) < q.capacity_) return true;
    q.c_cached_ = q.ch_->consumer_index.load(std::memory_order_acquire);
    return q.length(q.c_cached_) < q.capacity_;
}

// True when queued. When the queue is full it returns false and leaves `entry` untouched, so the
// caller can count what it drops.
inline bool egress_push(EgressProducer& q, ipc::EgressBatch&& entry) noexcept {
    if (q.length(q.c_cached_) == q.capacity_) {
        q.c_cached_ = q.ch_->consumer_index.load(std::memory_order_acquire);
        if (q.length(q.c_cached_) == q.capacity_) return false;
    }
    q.buf_[detail::egress_position(q.p_, q.capacity_)] = std::move(entry);
    q.p_ = detail::egress_advance(q.p_, q.wrap_);
    q.ch_->producer_index.store(q.p_, std::memory_order_release);
    return true;
}

// The oldest entry, moved out of its slot (the slot keeps no share of its batch), or nothing when empty.
inline std::optional<ipc::EgressBatch> egress_pop(EgressConsumer& q) noexcept {
    if (q.c_ == q.p_cached_) {
        q.p_cached_ = q.ch_->producer_index.load(std::memory_order_acquire);
        if (q.c_ == q.p_cached_) return std::nullopt;
    }
    std::optional<ipc::EgressBatch> out(std::move(q.buf_[detail::egress_position(q.c_, q.capacity_)]));
    q.c_ = detail::egress_advance(q.c_, q.wrap_);
    q.ch_->consumer_index.store(q.c_, std::memory_order_release);
    return out;
}

struct EgressEnds {
    EgressProducer producer;
    EgressConsumer consumer;
};

// Room for `capacity` entries (the lane's egress queue depth; 0 gives a queue that is always full).
Result<EgressEnds, std::string> make_egress_channel(std::uint64_t capacity);

}  // namespace pelvaro::engine
