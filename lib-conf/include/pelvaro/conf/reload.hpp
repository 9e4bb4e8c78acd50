// The hot-reload message and config_update_channel: an unbounded channel with many senders (the
// administration thread of a pass) and one receiver (main, which only polls it).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pelvaro/conf/lanes.hpp"

namespace pelvaro::conf {

struct ConfigReload {
    ConfigDiff diff;
    std::vector<LaneConfig> lanes;  // resolve_ingress of the new configuration, not expanded
};

namespace detail {
template <class T>
struct MpscState {
    std::mutex mutex;
    std::deque<T> queue;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class MpscSender {
  public:
    explicit MpscSender(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}

    // False (and the value dropped) when the receiver is gone.
    bool send(T value) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
        return true;
    }

  private:
    std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
class MpscReceiver {
  public:
    explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
    MpscReceiver(MpscReceiver&&) noexcept = default;
    MpscReceiver& operator=(MpscReceiver&&) noexcept = default;
    MpscReceiver(const MpscReceiver&) = delete;
    MpscReceiver& operator=(const MpscReceiver&) = delete;
    ~MpscReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }

    // Never blocks: nothing when the channel is empty (also when every sender is gone).
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

  private:
    std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel() {
    auto state = std::make_shared<detail::MpscState<T>>();
    return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

using ConfigUpdateSender = MpscSender<ConfigReload>;
using ConfigUpdateReceiver = MpscReceiver<ConfigReload>;

// A new config_update_channel (one per pass of the restart loop).
inline std::pair<ConfigUpdateSender, ConfigUpdateReceiver> config_update_channel() {
    return mpsc_channel<ConfigReload>();
}

}  // namespace pelvaro::conf
