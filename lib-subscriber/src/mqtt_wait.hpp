// The bounded waits the connect and the handshake share; each watches the lane's stop flag.
#pragma once

#include <atomic>
#include <chrono>

#include "pelvaro/result.hpp"
#include "pelvaro/subscriber/mqtt_connection.hpp"

namespace pelvaro::subscriber::detail {

using Clock = std::chrono::steady_clock;

bool stop_requested(const std::atomic<bool>* stop) noexcept;
// The error of a wait cut short by the stop flag (is_stopped() tells it).
IoError stopped_error();
Result<void, IoError> set_nonblocking(int fd, bool on);
// Waits for `events` on `fd` until `deadline`, looking at `stop` every kStopPollMs. True when ready,
// false at the deadline.
Result<bool, IoError> wait_for(int fd, short events, Clock::time_point deadline,
                               const std::atomic<bool>* stop);

}  // namespace pelvaro::subscriber::detail
