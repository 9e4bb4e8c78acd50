// The consumer thread between a producer, an egress thread, a hot reload and a status reader: every
// published message arrives once as a row, and the threads meet only through atomics.
#include <gtest/gtest.h>

#include <thread>

#include "../consumer_rig.hpp"

namespace pelvaro::engine {
namespace {

using testing::ConsumerRig;
using testing::ManualClock;

TEST(ConsumerThreads, StopWithoutLossUnderReloadAndStatusReads) {
    ConsumerRig rig(256, 64);
    rig.args.buffer_rows = 8192;
    constexpr int kMessages = 5000;
    std::atomic<std::uint64_t> rows_out{0};
    std::atomic<bool> reader_stop{false};

    std::atomic<bool> egress_done{false};
    std::thread egress = rig.count_egress_rows(rows_out, egress_done);
    std::thread status([&] {
        std::uint64_t last = 0;
        while (!reader_stop.load()) {
            const std::uint64_t m = rig.stats->consumer.messages.load(std::memory_order_relaxed);
            EXPECT_GE(m, last);  // counters only grow
            last = m;
            (void)arena_stats(*rig.arena);
            std::this_thread::yield();
        }
    });
    std::thread consumer([&] { run_consumer(std::move(rig.args)); });
    for (int i = 0; i < kMessages; ++i) {
        if (i % 500 == 0)
            rig.identity->store(LaneIdentity{"ns" + std::to_string(i), "b" + std::to_string(i)});
        if (i == kMessages / 2) rig.stop->store(true, std::memory_order_release);
        ManualClock::now += 50;
        rig.publish("spBv1.0/G1/NDATA/E1", "m");
    }
    rig.producer_done->store(true, std::memory_order_release);
    consumer.join();
    egress.join();
    EXPECT_TRUE(egress_done);
    reader_stop = true;
    status.join();
    EXPECT_EQ(rows_out.load(), static_cast<std::uint64_t>(kMessages));
    EXPECT_EQ(rig.stats->consumer.messages.load(), static_cast<std::uint64_t>(kMessages));
}

}  // namespace
}  // namespace pelvaro::engine
