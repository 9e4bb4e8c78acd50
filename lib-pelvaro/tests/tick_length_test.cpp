// The tick length of snapshot ids and of the consumers' flush, on counters of every kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelvaro/engine/consumer.hpp"
#include "pelvaro/engine/snapshot_sync.hpp"

namespace pelvaro::engine {
namespace {

// Snapshot ids and the consumers' flushes tick with one length, whatever the counter frequency.
TEST(TickLength, SnapshotIdsAndConsumerFlushAgree) {
    struct Case {
        std::uint64_t hz;
        std::uint64_t tick_us;
        std::uint64_t ticks;
    };
    const Case cases[] = {
        {1'000'000'000, 5'000, 5'000'000},
        {62'500'000, 5'000, 310'000},  // 62 whole ticks per microsecond
        {19'200'000, 5'000, 95'000},   // 19 whole ticks per microsecond
        {1'000'000, 5'000, 5'000},
        {500'000, 5'000, 5'000},  // below 1 MHz: one tick per microsecond
        {19'200'000, 1, 19},
        {62'500'000, 1'500'000, 93'000'000},  // a tick of whole seconds and a fraction
    };
    // Five narrow samples at 2025-01-01 00:00:00 UTC.
    const std::vector<CalibrationSample> samples(
        5, CalibrationSample{.before = 999, .wall_sec = 1'735'689'600, .wall_nsec = 0, .after = 1001});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tick_us) + " us @ " + std::to_string(c.hz) + " Hz");
        SnapshotClock clock;
        ASSERT_TRUE(clock.calibrate_with(SnapshotClockConfig{TickInterval::from_micros(c.tick_us), 1},
                                         samples, c.hz));
        EXPECT_EQ(clock.state().tick_interval_ticks, c.ticks);
        EXPECT_EQ(tick_interval_ticks(TickInterval::from_micros(c.tick_us), c.hz), c.ticks);
    }
}

}  // namespace
}  // namespace pelvaro::engine
