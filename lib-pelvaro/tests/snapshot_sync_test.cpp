/*
 * Tests snapshot ids and the SnapshotClock that issues them. An id packs milliseconds since the
 * snapshot epoch above bit 23, a 10-bit process id in bits 13..22, and a sub-millisecond tick
 * index below bit 13. calibrate_with takes a config, counter/wall-clock samples and a counter
 * frequency; the clock then maps ticks or raw counter values to ids without the sequence ever
 * going back. Further cases check refused calibrations and their messages, many threads reading at
 * once, the process-wide clock against the real wall clock, and reading the process id from
 * PELVARO_PROCESS_ID.
 */
#include "pelvaro/engine/snapshot_sync.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <time.h>

namespace pelvaro::engine {
namespace {

// Used by the cases that push tick products and intervals past 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// 2025-01-01 00:00:00 UTC: 366 days after the snapshot epoch.
constexpr std::int64_t k2025UnixSec = 1'735'689'600;
// Every expected id in these tests starts from this millisecond count, adding the tick's
// milliseconds to it.
constexpr std::uint64_t k2025BaseMs = 366ull * 86'400'000;

// Five identical narrow samples at `wall_sec`, centred on counter 1000.
std::vector<CalibrationSample> samples_at(std::int64_t wall_sec) {
    // Each sample is 2 counts wide around 1000, and the clock's base_counter comes out as 1000,
    // the midpoint.
    return std::vector<CalibrationSample>(
        5, CalibrationSample{.before = 999, .wall_sec = wall_sec, .wall_nsec = 0, .after = 1001});
}

SnapshotClockConfig config_us(std::uint64_t tick_us, std::uint16_t pid) {
    return SnapshotClockConfig{TickInterval::from_micros(tick_us), pid};
}

TEST(SnapshotId, LayoutOfFields) {
    struct Case {
        std::uint64_t ms, pid, sub, id;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {1, 1, 1, 8'396'801},                          // 1<<23 | 1<<13 | 1
        {0, 0x3FF, 0, 0x7FE000},                       // bits 13..22
        {0, 0x7FF, 0, 0x7FE000},                       // only the low 10 bits of the process id
        {0, 0, 999, 999},                              // sub-millisecond index stays below bit 13
        {(1ull << 41) - 1, 0, 0, 0xFFFFFFFFFF800000},  // top 41 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compose_snapshot_id(c.ms, c.pid, c.sub), c.id) << c.ms << " " << c.pid << " " << c.sub;
    }
}

TEST(SnapshotClock, IdsOfTicks) {
    struct Tick {
        std::uint64_t tick, ms, sub;
    };
    struct Case {
        std::uint64_t tick_us;
        std::uint16_t pid;
        std::vector<Tick> ticks;  // ascending
    };
    // Worked rows: at 250 µs, tick 9 is 2250 µs, so ms 2 and sub 1. At 300 µs, tick 3 is 900 µs
    // (ms 0, fourth tick in it, sub 3) and tick 4 is 1200 µs (ms 1, sub 0). In the last row, tick
    // × 5000 exceeds kMax, so the time sticks at kMax µs, which is kMax / 1000 ms.
    const Case cases[] = {
        {5000, 7, {{0, 0, 0}, {1, 5, 0}, {2, 10, 0}, {200, 1000, 0}}},
        {250, 7, {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 1, 0}, {5, 1, 1}, {9, 2, 1}}},
        {300, 1, {{3, 0, 3}, {4, 1, 0}, {7, 2, 0}}},
        {1500, 1, {{1, 1, 0}, {2, 3, 0}}},
        {5000, 1029, {{1, 5, 0}}},  // stored whole, only its low bits (5) reach the id
        // tick x tick_us beyond 64 bits saturates at the largest product instead of wrapping
        {5000, 3, {{kMax / 5000 + 1, kMax / 1000, 0}, {kMax, kMax / 1000, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tick_us);
        SnapshotClock clock;
        ASSERT_TRUE(
            clock.calibrate_with(config_us(c.tick_us, c.pid), samples_at(k2025UnixSec), 1'000'000'000));
        EXPECT_EQ(clock.state().process_id, c.pid);
        for (const Tick& t : c.ticks) {
            EXPECT_EQ(clock.id_for_tick(t.tick), compose_snapshot_id(k2025BaseMs + t.ms, c.pid, t.sub))
                << "tick " << t.tick;
        }
    }
}

TEST(SnapshotClock, CounterPositionsToIds) {
    SnapshotClock clock;
    // An uncalibrated clock answers 0 for both kinds of query.
    EXPECT_EQ(clock.id_at_counter(123), 0u) << "uncalibrated";
    EXPECT_EQ(clock.id_for_tick(5), 0u) << "uncalibrated";

    // 19.2 MHz counts 19 whole ticks per microsecond: a 5 ms tick is 95,000 ticks.
    ASSERT_TRUE(clock.calibrate_with(config_us(5000, 9), samples_at(k2025UnixSec), 19'200'000));
    const SnapshotClockState s = clock.state();
    ASSERT_EQ(s.tick_interval_ticks, 95'000u);
    ASSERT_EQ(s.base_counter, 1000u);
    ASSERT_EQ(s.latest_id, compose_snapshot_id(k2025BaseMs, 9, 0)) << "tick 0 is ready after calibration";

    struct Case {
        std::uint64_t counter, ms;
    };
    // Counter values before base_counter fall into tick 0. Tick n covers [1000 + 95,000n, 1000 +
    // 95,000(n+1)), so 94,999 counts past the base is still tick 0.
    const Case cases[] = {
        {0, 0},  // before the base: tick 0
        {1000, 0},
        {1000 + 94'999, 0},
        {1000 + 95'000, 5},
        {1000 + 95'000 * 1000, 5000},      // 1000 ticks later: exactly 5 s on, no drift
        {1000 + 95'000 * 1000 - 1, 5000},  // asked after a later tick: the sequence does not go back
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clock.id_at_counter(c.counter), compose_snapshot_id(k2025BaseMs + c.ms, 9, 0))
            << "counter " << c.counter;
    }
}

TEST(SnapshotClock, LaggingReaderGetsTheLaterId) {
    SnapshotClock clock;
    ASSERT_TRUE(clock.calibrate_with(config_us(5000, 2), samples_at(k2025UnixSec), 1'000'000'000));
    const std::uint64_t id11 = compose_snapshot_id(k2025BaseMs + 55, 2, 0);
    // At 5 ms per tick, tick 11 is 55 ms past the base.
    EXPECT_EQ(clock.id_for_tick(11), id11);
    EXPECT_EQ(clock.id_for_tick(11), id11) << "same tick, same id";
    EXPECT_EQ(clock.id_for_tick(10), id11) << "tick 10 asked after tick 11";
    // last_tick records the tick most recently asked for, even though the id handed out stayed at
    // tick 11's.
    EXPECT_EQ(clock.state().last_tick, 10u);
    EXPECT_EQ(clock.id_for_tick(12), compose_snapshot_id(k2025BaseMs + 60, 2, 0));
}

TEST(SnapshotClock, RecalibrationStartsANewSequence) {
    SnapshotClock clock;
    // The first calibration is 100 s later; tick 1000 then issues an id 5 s past that.
    ASSERT_TRUE(clock.calibrate_with(config_us(5000, 2), samples_at(k2025UnixSec + 100), 1'000'000'000));
    clock.id_for_tick(1000);
    ASSERT_TRUE(clock.calibrate_with(config_us(5000, 2), samples_at(k2025UnixSec), 1'000'000'000));
    // After recalibrating to an earlier wall time, tick 0 yields an id below the ones issued
    // before, so the monotonic guard starts over.
    EXPECT_EQ(clock.id_for_tick(0), compose_snapshot_id(k2025BaseMs, 2, 0));
    EXPECT_EQ(clock.state().last_tick, 0u);
}

TEST(SnapshotClock, CalibrationChoosesNarrowestSample) {
    struct Case {
        std::vector<CalibrationSample> samples;
        std::uint64_t base_counter, base_ms;
    };
    // Case one: the widths are 10, 4, 4 and 9, so the sample [200, 204] wins over [300, 304]; its
    // midpoint 202 is the base counter and its wall second is +1000 ms. Case three: the epoch
    // second plus 1,000,000 ns gives base_ms 1, and the midpoint of 7 and 9 gives 8.
    const Case cases[] = {
        {{{100, k2025UnixSec, 0, 110},
          {200, k2025UnixSec + 1, 0, 204},
          {300, k2025UnixSec + 2, 0, 304},
          {400, k2025UnixSec + 3, 0, 409}},
         202,
         k2025BaseMs + 1000},                               // first of the two narrowest
        {{{7, k2025UnixSec, 999'999, 8}}, 7, k2025BaseMs},  // sub-millisecond nanoseconds drop
        {{{7, 1'704'067'200, 1'000'000, 9}}, 8, 1},         // just after the epoch
    };
    for (const Case& c : cases) {
        auto r = choose_calibration_base(c.samples);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->base_counter, c.base_counter);
        EXPECT_EQ(r->base_ms, c.base_ms);
    }
}

TEST(SnapshotClock, CalibrationRefusals) {
    using Kind = SnapshotClockError::Kind;
    struct Case {
        SnapshotClockConfig config;
        std::vector<CalibrationSample> samples;
        std::uint64_t hz;
        Kind kind;
        std::string message;
    };
    const std::string before_epoch =
        "System clock is before the snapshot epoch (2024-01-01 UTC). Fix the system clock or set it manually "
        "— "
        "snapshot IDs require wall-clock time after the epoch.";
    // The cases in order: a zero interval; a wall time one second before the snapshot epoch; one
    // nanosecond before it; a narrow sample (width 1) at 1000 s that outvotes a wide sample at a
    // good time; a negative wall second; a seconds count whose microseconds pass 64 bits; and kMax
    // µs at 24 counts per µs, whose exact product, kMax × 24, is reported in the message.
    const Case cases[] = {
        {{TickInterval{0, 999}, 1},
         samples_at(k2025UnixSec),
         1'000'000'000,
         Kind::TickIntervalZero,
         "tick_interval must be > 0 µs"},
        {config_us(5000, 1), samples_at(1'704'067'199), 1'000'000'000, Kind::BeforeSnapshotEpoch,
         before_epoch},
        {config_us(5000, 1),
         {{1, 1'704'067'199, 999'999'999, 2}},
         1'000'000'000,
         Kind::BeforeSnapshotEpoch,
         before_epoch},
        // the narrowest sample decides, even when a wider one has a good wall time
        {config_us(5000, 1),
         {{1, k2025UnixSec, 0, 50}, {60, 1'000, 0, 61}},
         1'000'000'000,
         Kind::BeforeSnapshotEpoch,
         before_epoch},
        {config_us(5000, 1), samples_at(-5), 1'000'000'000, Kind::BeforeUnixEpoch,
         "System time before Unix epoch"},
        {{TickInterval{kMax / 1'000'000 + 1, 0}, 1},
         samples_at(k2025UnixSec),
         1'000'000,
         Kind::TickIntervalTooLong,
         "tick_interval of 18446744073710 s is beyond the 64-bit microsecond range"},
        // would wrap to a tiny or zero interval in 64 bits
        {config_us(kMax, 1), samples_at(k2025UnixSec), 24'000'000, Kind::TickIntervalTooLong,
         "tick interval of 18446744073709551615 µs is 442721857769029238760 counter ticks at 24000000 Hz, "
         "beyond "
         "the 64-bit counter range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SnapshotClock clock;
        auto r = clock.calibrate_with(c.config, c.samples, c.hz);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
        // A refused calibration keeps tick_interval_ticks at 0, so the clock stays in its
        // uncalibrated state.
        EXPECT_EQ(clock.state().tick_interval_ticks, 0u) << "a refused calibration leaves the clock unset";
    }
}

// Readers on many threads, each asking for ticks in its own order: no reader ever sees the sequence
// go back, and the latest id is the id of the highest tick asked for.
TEST(SnapshotClock, SequenceNeverDecreasesAcrossThreads) {
    SnapshotClock clock;
    ASSERT_TRUE(clock.calibrate_with(config_us(250, 5), samples_at(k2025UnixSec), 1'000'000'000));
    constexpr int kThreads = 8;
    constexpr std::uint64_t kTicks = 20'000;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counts need no locking.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::uint64_t prev = 0;
            for (std::uint64_t i = 0; i < kTicks; ++i) {
                // Lagging, jumping and repeating readers.
                const std::uint64_t tick =
                    (t % 2 == 0) ? i + static_cast<std::uint64_t>(t) : (i * 7 + t) % kTicks;
                const std::uint64_t id = clock.id_for_tick(tick);
                if (id < prev) ++failures[static_cast<std::size_t>(t)];
                prev = id;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
    // Thread 6 reaches 19,999 + 6 = 20,005. At four 250 µs ticks per ms, that is ms 5001, sub 1.
    const std::uint64_t top_tick = kTicks - 1 + (kThreads - 2);  // highest tick any even thread asked for
    EXPECT_EQ(clock.state().latest_id, compose_snapshot_id(k2025BaseMs + top_tick / 4, 5, top_tick % 4));
}

// The process-wide clock: after calibration on the real counter, ids follow the wall clock and every
// thread sees its ids rise.
TEST(ProcessSnapshotClock, CurrentIdsTrackWallClockAndRise) {
    // A 1 µs tick with process id 77. On success the call returns the config it applied.
    auto r = init_snapshot_clock(config_us(1, 77));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, config_us(1, 77));

    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::uint64_t now_ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    const std::uint64_t id = current_snapshot_id();
    // The process id sits in bits 13..22, and the milliseconds above bit 23 plus the epoch must be
    // within 1 s of the wall clock.
    EXPECT_EQ((id >> 13) & 0x3FF, 77u);
    EXPECT_NEAR(static_cast<double>((id >> 23) + kSnapshotEpochUnixMs), static_cast<double>(now_ms), 1000.0);

    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::uint64_t> last(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::uint64_t prev = 0;
            for (int i = 0; i < 100'000; ++i) {
                const std::uint64_t v = current_snapshot_id();
                if (v < prev) ++failures[static_cast<std::size_t>(t)];
                prev = v;
            }
            last[static_cast<std::size_t>(t)] = prev;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0);
        // After 100,000 reads on each thread, every thread's last id must exceed the one read
        // before the threads started.
        EXPECT_GT(last[static_cast<std::size_t>(t)], id) << "the clock moved on";
    }
}

TEST(ProcessId, ParsesEnvironmentForms) {
    struct Case {
        std::optional<std::string_view> value;
        std::optional<std::uint16_t> id;
        bool warns;
    };
    // The accepted form is digits with at most one leading plus sign, with leading zeros allowed,
    // up to 1023. Values from 1024 to 65535 give no id but a warning; larger values, signs other
    // than a single plus, spaces, an empty or unset value, and a leading non-digit byte give
    // neither.
    const Case cases[] = {
        {"+7", 7, false},
        {"0", 0, false},
        {"007", 7, false},
        {"1023", 1023, false},
        {"1024", {}, true},
        {"65535", {}, true},
        {"65536", {}, false},
        {"99999999999999999999", {}, false},
        {"-1", {}, false},
        {"abc", {}, false},
        {"", {}, false},
        {"+", {}, false},
        {" 7", {}, false},
        {"7 ", {}, false},
        {"++7", {}, false},
        {std::nullopt, {}, false},
        {"\xff"
         "7",
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::string(*c.value) : "<unset>");
        const ProcessIdParse p = parse_process_id(c.value);
        EXPECT_EQ(p.id, c.id);
        if (c.warns) {
            EXPECT_EQ(p.warning, "⚠️  PELVARO_PROCESS_ID=" + std::string(*c.value) +
                                     " exceeds max 1023, using random");
        } else {
            EXPECT_EQ(p.warning, "");
        }
    }
}

TEST(ProcessId, ResolveFromEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<std::uint16_t> id;
        std::string stderr_text;
    };
    const Case cases[] = {
        {"+7", 7, ""},
        {"1023", 1023, ""},
        {"1024", {}, "⚠️  PELVARO_PROCESS_ID=1024 exceeds max 1023, using random\n"},
        {"abc", {}, ""},
        {nullptr, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "<unset>");
        if (c.value) {
            setenv("PELVARO_PROCESS_ID", c.value, 1);
        } else {
            unsetenv("PELVARO_PROCESS_ID");
        }
        testing::internal::CaptureStderr();
        // The warning goes to stderr with a newline. When no id is parsed, a random one within 10
        // bits is used, which is why those cases only check the bound.
        const std::uint16_t id = resolve_process_id();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
        if (c.id) {
            EXPECT_EQ(id, *c.id);
        } else {
            EXPECT_LE(id, 1023);
        }
    }
    // Unsetting the variable keeps it from leaking into later tests in the same process.
    unsetenv("PELVARO_PROCESS_ID");
}

TEST(ProcessId, RandomIdsAreTenBitsAndVary) {
    std::set<std::uint16_t> seen;
    // 64 draws must all fit in 10 bits and must not all be equal.
    for (int i = 0; i < 64; ++i) {
        const std::uint16_t id = random_process_id();
        EXPECT_LE(id, 1023);
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace pelvaro::engine
