/*
 * Calibrates a process-wide snapshot clock and turns tick numbers into snapshot ids. Calibration
 * reads the cycle counter before and after each of several wall-clock reads, keeps the narrowest
 * bracket as its base, and stores base, tick length and process id in separate atomics.
 * id_for_tick then builds an id from milliseconds since the snapshot epoch, the process id and a
 * sub-millisecond tick index, and only ever raises the latest id. The process id comes from
 * PELVARO_PROCESS_ID when it parses and is in range, else from kernel random bits.
 */
#include "pelvaro/engine/snapshot_sync.hpp"

#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "pelvaro/log/line.hpp"

namespace pelvaro::engine {

namespace detail {
// The single process-wide clock instance.
SnapshotClock g_snapshot_clock;
}

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The narrowest of these brackets is kept, so one read delayed between its two counter reads does
// not skew the base.
constexpr int kCalibrationSamples = 5;

SnapshotClockError clock_error(SnapshotClockError::Kind kind, std::string message) {
    return SnapshotClockError{kind, std::move(message)};
}

}  // namespace

Result<CalibrationBase, SnapshotClockError> choose_calibration_base(
    std::span<const CalibrationSample> samples) {
    const CalibrationSample* best = nullptr;
    std::uint64_t best_width = 0;
    for (const CalibrationSample& s : samples) {
        // A counter that went backwards counts as width 0, which makes that sample the best.
        const std::uint64_t width = s.after > s.before ? s.after - s.before : 0;
        // On equal widths the earlier sample is kept.
        if (best == nullptr || width < best_width) {
            best = &s;
            best_width = width;
        }
    }
    // No samples at all, like a wall time before 1970, is reported as BeforeUnixEpoch.
    if (best == nullptr || best->wall_sec < 0 || best->wall_nsec < 0) {
        return err(clock_error(SnapshotClockError::Kind::BeforeUnixEpoch, "System time before Unix epoch"));
    }
    // Whole milliseconds since 1970; e.g. 1 s and 500,000,000 ns give 1500.
    const std::uint64_t wall_ms = static_cast<std::uint64_t>(best->wall_sec) * 1000 +
                                  static_cast<std::uint64_t>(best->wall_nsec) / 1'000'000;
    if (wall_ms < kSnapshotEpochUnixMs) {
        return err(
            clock_error(SnapshotClockError::Kind::BeforeSnapshotEpoch,
                        "System clock is before the snapshot epoch (2024-01-01 UTC). Fix the system clock "
                        "or set it manually — snapshot IDs require wall-clock time after the epoch."));
    }
    // The base counter is the bracket's midpoint; e.g. before 1000, after 1040 gives 1020. base_ms
    // counts from the snapshot epoch, not from 1970.
    return CalibrationBase{best->before + best_width / 2, wall_ms - kSnapshotEpochUnixMs};
}

Result<SnapshotClockConfig, SnapshotClockError> SnapshotClock::calibrate(const SnapshotClockConfig& config) {
    const std::uint64_t hz = tsc::counter_frequency();
    std::array<CalibrationSample, kCalibrationSamples> samples{};
    for (CalibrationSample& s : samples) {
        timespec ts{};
        s.before = tsc::counter_now();
        clock_gettime(CLOCK_REALTIME, &ts);
        s.after = tsc::counter_now();
        s.wall_sec = ts.tv_sec;
        s.wall_nsec = ts.tv_nsec;
    }
    return calibrate_with(config, samples, hz);
}

Result<SnapshotClockConfig, SnapshotClockError> SnapshotClock::calibrate_with(
    const SnapshotClockConfig& config, std::span<const CalibrationSample> samples, std::uint64_t counter_hz) {
    // Empty when the interval in microseconds does not fit 64 bits.
    const std::optional<std::uint64_t> micros = config.tick_interval.micros();
    if (!micros) {
        return err(clock_error(SnapshotClockError::Kind::TickIntervalTooLong,
                               "tick_interval of " + std::to_string(config.tick_interval.seconds) +
                                   " s is beyond the 64-bit microsecond range"));
    }
    const std::uint64_t tick_us = *micros;
    if (tick_us == 0) {
        return err(clock_error(SnapshotClockError::Kind::TickIntervalZero, "tick_interval must be > 0 µs"));
    }
    // The consumers flush on a tick of the same length (tick_interval_ticks).
    auto interval_ticks = tsc::micros_to_ticks(tick_us, counter_hz);
    if (!interval_ticks) {
        // A failed conversion's message is passed on unchanged as TickIntervalTooLong.
        return err(
            clock_error(SnapshotClockError::Kind::TickIntervalTooLong, std::move(interval_ticks.error())));
    }
    const std::uint64_t tick_ticks = *interval_ticks;  // at least 1, as tick_us is
    auto base = choose_calibration_base(samples);
    if (!base) return err(std::move(base.error()));

    base_counter_.store(base->base_counter, std::memory_order_release);
    tick_interval_ticks_.store(tick_ticks, std::memory_order_release);
    base_ms_.store(base->base_ms, std::memory_order_release);
    // id_for_tick treats a tick_us_ of 0 as uncalibrated and returns latest_id_ unchanged until
    // this store.
    tick_us_.store(tick_us, std::memory_order_release);
    process_id_.store(config.process_id, std::memory_order_release);
    // The id sequence restarts at the base millisecond with index 0, and last_tick_ at 0.
    latest_id_.store(compose_snapshot_id(base->base_ms, config.process_id, 0), std::memory_order_release);
    last_tick_.store(0, std::memory_order_release);
    return config;
}

std::uint64_t SnapshotClock::id_for_tick(std::uint64_t tick) noexcept {
    const std::uint64_t tick_us = tick_us_.load(std::memory_order_relaxed);
    std::uint64_t latest = latest_id_.load(std::memory_order_acquire);
    if (tick_us == 0) return latest;  // not calibrated yet
    std::uint64_t elapsed_us = 0;
    // An overflowing product clamps to the maximum instead of wrapping.
    if (__builtin_mul_overflow(tick, tick_us, &elapsed_us)) elapsed_us = kU64Max;
    // Whole milliseconds come from elapsed_us / 1000, the index from the remainder; e.g. tick_us
    // 250, tick 7: 1750 µs gives base_ms + 1 and 750 / 250 = 3.
    const std::uint64_t id =
        compose_snapshot_id(base_ms_.load(std::memory_order_relaxed) + elapsed_us / 1000,
                            process_id_.load(std::memory_order_relaxed), elapsed_us % 1000 / tick_us);
    // Only raises latest_id_: a failed compare-exchange reloads latest, and when another thread
    // already stored a larger id, that one is returned, so concurrent callers never lower it.
    while (latest < id) {
        if (latest_id_.compare_exchange_weak(latest, id, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            latest = id;
            break;
        }
    }
    // Records the tick of the latest call even when its own id was not the one returned.
    last_tick_.store(tick, std::memory_order_release);
    return latest;
}

// Each field is loaded on its own, not as one atomic unit.
SnapshotClockState SnapshotClock::state() const noexcept {
    return SnapshotClockState{
        .base_counter = base_counter_.load(std::memory_order_acquire),
        .tick_interval_ticks = tick_interval_ticks_.load(std::memory_order_acquire),
        .base_ms = base_ms_.load(std::memory_order_acquire),
        .tick_us = tick_us_.load(std::memory_order_acquire),
        .process_id = process_id_.load(std::memory_order_acquire),
        .latest_id = latest_id_.load(std::memory_order_acquire),
        .last_tick = last_tick_.load(std::memory_order_acquire),
    };
}

ProcessIdParse parse_process_id(std::optional<std::string_view> value) {
    ProcessIdParse out;
    if (!value) return out;
    std::string_view text = *value;
    // One leading '+' is allowed, as in "+42"; an unset value, an empty one or a sign alone leave
    // id empty with no warning.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return out;
    // Only digits pass; a space, '-' or second '+' leaves id empty with no warning.
    for (const char c : text) {
        if (c < '0' || c > '9') return out;
    }
    std::uint16_t number = 0;
    // from_chars into uint16_t fails above 65535, which also gives no id and no warning; only a
    // value that fits 16 bits but is over kMaxProcessId gets a warning.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc{} || end != text.data() + text.size()) return out;
    if (number > kMaxProcessId) {
        out.warning = "⚠️  PELVARO_PROCESS_ID=" + std::to_string(number) + " exceeds max " +
                      std::to_string(kMaxProcessId) + ", using random";
        return out;
    }
    out.id = number;
    return out;
}

std::uint16_t random_process_id() {
    // The first two bytes of a version-4 UUID are plain random bits; take them straight from the
    // kernel's source.
    std::array<unsigned char, 2> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // A short read loops for the remaining bytes, and EINTR retries.
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No random source: the counter's low bits still differ between processes.
            const std::uint64_t c = tsc::counter_now();
            bytes = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8)};
            break;
        }
    }
    // Keeps the low ten bits, so the result lies in 0 to 1023; e.g. bytes 0xFF and 0x07 give
    // 0x7FF, masked to 0x3FF.
    return static_cast<std::uint16_t>((bytes[0] | (bytes[1] << 8)) & 0x3FF);
}

ResolvedProcessId resolve_process_id_with_source() {
    // An unset or unparsable variable falls to a random id; only an over-range value logs its
    // warning first.
    const char* raw = std::getenv("PELVARO_PROCESS_ID");
    const ProcessIdParse parsed = parse_process_id(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    if (!parsed.warning.empty()) log::line(parsed.warning);
    // The second field names where the id came from.
    if (parsed.id) return {*parsed.id, "PELVARO_PROCESS_ID"};
    return {random_process_id(), "random"};
}

std::uint16_t resolve_process_id() {
    return resolve_process_id_with_source().id;
}

}  // namespace pelvaro::engine
