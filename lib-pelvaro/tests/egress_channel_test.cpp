#include "pelvaro/engine/egress_channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelvaro::engine {
namespace {

// Tests cannot build a record batch here; a batch pointer that shares ownership of a token lets them
// see who still holds it.
std::shared_ptr<const pelvaro::arrow::RecordBatch> batch_of(const std::shared_ptr<int>& token) {
    return {token, nullptr};
}

ipc::EgressBatch entry(std::uint64_t id, const std::shared_ptr<int>& token = nullptr) {
    ipc::EgressBatch e;
    e.namespace_ = "ns-" + std::to_string(id);
    e.batch = token ? batch_of(token) : nullptr;
    e.snapshot_id = id;
    e.min_ts = static_cast<std::int64_t>(id);
    e.max_ts = static_cast<std::int64_t>(id) + 1;
    e.sorted = id % 2 == 0;
    e.category = static_cast<std::uint8_t>(id % 5);
    return e;
}

struct Channel {
    std::shared_ptr<EgressChannel> shared;
    EgressProducer producer;
    EgressConsumer consumer;
};

Channel make_channel(std::uint64_t capacity) {
    auto ch = std::make_shared<EgressChannel>(std::make_unique<ipc::EgressBatch[]>(capacity), capacity);
    return {ch, EgressProducer(ch), EgressConsumer(ch)};
}

struct PatternCase {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t pushes_per_round;  // then drain; capacity + 1 shows the full refusal
};

class EgressPattern : public ::testing::TestWithParam<PatternCase> {};

// Fill / drain rounds that carry both indices several times around 2 x capacity: every entry comes
// out once, in order, and the published indices wrap from 2 x capacity - 1 to 0.
TEST_P(EgressPattern, OrderFullEmptyAndIndexWrap) {
    const auto& c = GetParam();
    auto ch = make_channel(c.capacity);
    std::uint64_t pushed = 0, popped = 0;
    std::vector<std::uint64_t> producer_indices;
    for (int round = 0; round < 9; ++round) {
        for (std::uint64_t i = 0; i < c.pushes_per_round; ++i) {
            const bool room = pushed - popped < c.capacity;
            ipc::EgressBatch e = entry(pushed);
            ASSERT_EQ(egress_push(ch.producer, std::move(e)), room) << "round " << round;
            if (!room) {
                EXPECT_EQ(e.namespace_, "ns-" + std::to_string(pushed))
                    << "a refused entry is left untouched";
                continue;
            }
            ++pushed;
            producer_indices.push_back(ch.shared->producer_index.load());
            ASSERT_LT(producer_indices.back(), 2 * c.capacity);
        }
        while (auto e = egress_pop(ch.consumer)) {
            EXPECT_EQ(e->snapshot_id, popped);
            EXPECT_EQ(e->namespace_, "ns-" + std::to_string(popped));
            EXPECT_EQ(e->category, popped % 5);
            ++popped;
            ASSERT_LT(ch.shared->consumer_index.load(), 2 * c.capacity);
        }
        EXPECT_EQ(popped, pushed);
        EXPECT_EQ(ch.shared->consumer_index.load(), ch.shared->producer_index.load());
    }
    for (std::size_t i = 0; i < producer_indices.size(); ++i) {
        EXPECT_EQ(producer_indices[i], (i + 1) % (2 * c.capacity)) << i;
    }
    EXPECT_GT(pushed, 2 * c.capacity);
}

INSTANTIATE_TEST_SUITE_P(Cases, EgressPattern,
                         ::testing::Values(PatternCase{"cap1_alternates", 1, 2},
                                           PatternCase{"cap2_over", 2, 3}, PatternCase{"cap3_partial", 3, 2},
                                           PatternCase{"cap64_full", 64, 65}, PatternCase{"cap5_over", 5, 7}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(Egress, InterleavedAcrossWrap) {
    // Producer one ahead of the consumer for many laps: the queue never reads as empty or full
    // wrongly when the two indices sit on either side of the wrap.
    auto ch = make_channel(3);
    ASSERT_TRUE(egress_push(ch.producer, entry(0)));
    for (std::uint64_t i = 1; i < 50; ++i) {
        ASSERT_TRUE(egress_push(ch.producer, entry(i)));
        auto e = egress_pop(ch.consumer);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->snapshot_id, i - 1);
    }
}

TEST(Egress, ZeroCapacityIsAlwaysFull) {
    auto r = make_egress_channel(0);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(egress_push(r->producer, entry(1)));
    EXPECT_FALSE(egress_pop(r->consumer));
}

TEST(Egress, HugeDepthRefused) {
    auto r = make_egress_channel(std::uint64_t{1} << 40);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot allocate an egress queue of 1099511627776 entries");
}

TEST(Egress, BatchSharesFollowTheEntry) {
    auto token = std::make_shared<int>(0);
    {
        auto r = make_egress_channel(4);
        ASSERT_TRUE(r.ok());
        for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(egress_push(r->producer, entry(i, token)));
        EXPECT_EQ(token.use_count(), 4);
        {
            auto e = egress_pop(r->consumer);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->batch.use_count(), 4);
            EXPECT_EQ(token.use_count(), 4);
        }
        // The popped slot keeps no share: a slab goes back as soon as the egress thread is done.
        EXPECT_EQ(token.use_count(), 3);
        // A full push leaves the caller's share with the caller, who drops it.
        ASSERT_TRUE(egress_push(r->producer, entry(3, token)));
        ASSERT_TRUE(egress_push(r->producer, entry(4, token)));
        {
            ipc::EgressBatch refused = entry(5, token);
            EXPECT_FALSE(egress_push(r->producer, std::move(refused)));
            EXPECT_EQ(refused.batch.use_count(), 6);
            EXPECT_EQ(token.use_count(), 6);
        }
        EXPECT_EQ(token.use_count(), 5);
    }
    // Entries still queued when the channel goes are dropped with their batches.
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace pelvaro::engine
