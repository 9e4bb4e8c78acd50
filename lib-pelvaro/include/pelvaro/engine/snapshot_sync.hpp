// Snapshot clock: one process-wide sequence of snapshot ids, calibrated against the wall clock at
// every engine start and read by every lane's tick flush without a lock or a system call.
//
// Snapshot id layout (64 bits):
//   63..23  milliseconds since 2024-01-01 00:00:00 UTC
//   22..13  process id (low 10 bits)
//   12..0   sub-millisecond tick index (below 1000)
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelvaro/result.hpp"
#include "pelvaro/tsc/counter.hpp"

namespace pelvaro::engine {

// 2024-01-01 00:00:00 UTC in milliseconds since the Unix epoch.
inline constexpr std::uint64_t kSnapshotEpochUnixMs = 1'704'067'200'000;
inline constexpr std::uint16_t kMaxProcessId = 1023;

constexpr std::uint64_t compose_snapshot_id(std::uint64_t ms_since_snapshot_epoch, std::uint64_t process_id,
                                            std::uint64_t sub_ms_tick) noexcept {
    return (ms_since_snapshot_epoch << 23) | ((process_id & 0x3FF) << 13) | sub_ms_tick;
}

// A duration as whole seconds and nanoseconds.
struct TickInterval {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    static constexpr TickInterval from_micros(std::uint64_t us) noexcept {
        return {us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000 * 1000)};
    }
    // Whole microseconds; nothing when they do not fit in 64 bits.
    constexpr std::optional<std::uint64_t> micros() const noexcept {
        if (seconds > (UINT64_MAX - nanos / 1000) / 1'000'000) return std::nullopt;
        return seconds * 1'000'000 + nanos / 1000;
    }
    friend bool operator==(const TickInterval&, const TickInterval&) = default;
};

struct SnapshotClockConfig {
    TickInterval tick_interval = TickInterval::from_micros(5000);
    std::uint16_t process_id = 0;  // kept whole; ids carry its low 10 bits
    friend bool operator==(const SnapshotClockConfig&, const SnapshotClockConfig&) = default;
};

struct SnapshotClockError {
    enum class Kind {
        TickIntervalZero,     // "tick_interval must be > 0 µs"
        TickIntervalTooLong,  // the interval does not fit in 64-bit microseconds or counter ticks
        BeforeUnixEpoch,      // "System time before Unix epoch"
        BeforeSnapshotEpoch,  // wall clock before 2024-01-01 UTC
    };
    Kind kind;
    std::string message;  // display text
};

// One calibration sample: counter before, wall clock (CLOCK_REALTIME), counter after.
struct CalibrationSample {
    std::uint64_t before = 0;
    std::int64_t wall_sec = 0;
    std::int64_t wall_nsec = 0;
    std::uint64_t after = 0;
};

// What a calibration chose: the counter value and wall time of one instant.
struct CalibrationBase {
    std::uint64_t base_counter = 0;
    std::uint64_t base_ms = 0;  // milliseconds since the snapshot epoch
};

// Keeps the narrowest sample (the first of equal widths) and places the instant at its midpoint.
Result<CalibrationBase, SnapshotClockError> choose_calibration_base(
    std::span<const CalibrationSample> samples);

// A consistent-enough view of a clock's fields, for the engine summary and tests.
struct SnapshotClockState {
    std::uint64_t base_counter = 0;
    std::uint64_t tick_interval_ticks = 0;
    std::uint64_t base_ms = 0;
    std::uint64_t tick_us = 0;
    std::uint64_t process_id = 0;
    std::uint64_t latest_id = 0;
    std::uint64_t last_tick = 0;
};

class SnapshotClock {
  public:
    constexpr SnapshotClock() noexcept = default;
    SnapshotClock(const SnapshotClock&) = delete;
    SnapshotClock& operator=(const SnapshotClock&) = delete;

    // Calibrates from five samples of the counter and wall clock. Run before any reader exists;
    // returns the config unchanged on success.
    Result<SnapshotClockConfig, SnapshotClockError> calibrate(const SnapshotClockConfig& config);
    // Calibrates from given samples and counter frequency (the deterministic core of calibrate).
    Result<SnapshotClockConfig, SnapshotClockError> calibrate_with(const SnapshotClockConfig& config,
                                                                   std::span<const CalibrationSample> samples,
                                                                   std::uint64_t counter_hz);

    // Id of the tick the counter now stands in; 0 before the first calibration.
    std::uint64_t current_id() noexcept { return id_at_counter(tsc::counter_now()); }

    std::uint64_t id_at_counter(std::uint64_t counter) noexcept {
        const std::uint64_t interval = tick_interval_ticks_.load(std::memory_order_relaxed);
        if (interval == 0) return 0;
        const std::uint64_t base = base_counter_.load(std::memory_order_relaxed);
        const std::uint64_t tick = counter > base ? (counter - base) / interval : 0;
        if (tick == last_tick_.load(std::memory_order_acquire)) {
            return latest_id_.load(std::memory_order_relaxed);
        }
        return id_for_tick(tick);
    }

    // Id of `tick`, raising the latest id to it; returns the latest id afterwards, which belongs
    // to a later tick when another reader is already ahead. Never lowers the sequence.
    std::uint64_t id_for_tick(std::uint64_t tick) noexcept;

    SnapshotClockState state() const noexcept;

  private:
    // Fixed between calibrations; read by every lane.
    alignas(64) std::atomic<std::uint64_t> base_counter_{0};
    std::atomic<std::uint64_t> tick_interval_ticks_{0};
    std::atomic<std::uint64_t> base_ms_{0};
    std::atomic<std::uint64_t> tick_us_{0};
    std::atomic<std::uint64_t> process_id_{0};
    // Written by the lanes; kept off the read-mostly line.
    alignas(64) std::atomic<std::uint64_t> last_tick_{0};
    alignas(64) std::atomic<std::uint64_t> latest_id_{0};
};

namespace detail {
extern SnapshotClock g_snapshot_clock;
}

// The process-wide clock.
inline SnapshotClock& process_snapshot_clock() noexcept {
    return detail::g_snapshot_clock;
}

// Calibrates the process-wide clock; called at every engine start before any lane runs. The
// caller stops the start and the process on an error, after writing its message.
inline Result<SnapshotClockConfig, SnapshotClockError> init_snapshot_clock(
    const SnapshotClockConfig& config) {
    return detail::g_snapshot_clock.calibrate(config);
}
inline std::uint64_t current_snapshot_id() noexcept {
    return detail::g_snapshot_clock.current_id();
}

// Process id from a value of PELVARO_PROCESS_ID (nullopt when unset): the id when it is an
// unsigned 16-bit decimal number of at most 1023, else nothing, with `warning` set (one line,
// no newline) when the number is 1024 or more.
struct ProcessIdParse {
    std::optional<std::uint16_t> id;
    std::string warning;
};
ProcessIdParse parse_process_id(std::optional<std::string_view> value);

// 10 random bits from the system's random source.
std::uint16_t random_process_id();

// PELVARO_PROCESS_ID when usable, else random; a warning for a number over 1023 goes to stderr.
std::uint16_t resolve_process_id();

// The same id with where it came from: "PELVARO_PROCESS_ID" or "random".
struct ResolvedProcessId {
    std::uint16_t id = 0;
    const char* source = "random";
};
ResolvedProcessId resolve_process_id_with_source();

}  // namespace pelvaro::engine
