// The system real-time clock, beside the counter clock: for times that leave the process (row and
// egress stamps, reports), where the counter's arbitrary origin would mean nothing.
#pragma once

#include <time.h>

#include <cstdint>

namespace pelvaro::tsc {

// Nanoseconds since 1970 by CLOCK_REALTIME; 0 when the clock reads earlier or cannot be read.
inline std::int64_t wall_clock_ns() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace pelvaro::tsc
