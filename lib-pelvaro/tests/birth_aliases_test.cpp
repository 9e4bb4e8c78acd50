/*
 * Tests process_birth_aliases, which reads a Sparkplug BIRTH for a node that was asked to rebirth
 * and sends the node's alias-to-name pairs to egress as one alias-correction batch. A Lane bundles
 * the identity, the shared Sparkplug state and a bounded egress channel that the call uses, and
 * captures what the call writes to stderr. Each test marks nodes pending with
 * queue_rebirth_request and runs a hand-built BIRTH. It then checks the egress queue, the stderr
 * text and, by queueing again, whether the node is still pending.
 */
#include "pelvaro/engine/birth_aliases.hpp"

#include <gtest/gtest.h>

#include "pelvaro/arrow/record_batch.hpp"
#include "pelvaro/subscriber/alias_correction.hpp"

namespace pelvaro::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A BIRTH payload whose metrics carry (alias, name), or only a name when alias is absent.
Bytes birth(std::initializer_list<std::pair<std::optional<std::uint8_t>, std::string_view>> metrics) {
    // Each length and alias is written as one byte, so each must stay below 128, the most a single
    // varint byte holds; metrics go in the order given.
    Bytes p = {0x08, 0x01};  // timestamp 1
    for (const auto& [alias, name] : metrics) {
        Bytes body = {0x0A, static_cast<std::uint8_t>(name.size())};
        body.insert(body.end(), name.begin(), name.end());
        if (alias) body.insert(body.end(), {0x10, *alias});
        body.insert(body.end(), {0x50, 0x01});  // int_value 1
        p.insert(p.end(), {0x12, static_cast<std::uint8_t>(body.size())});
        p.insert(p.end(), body.begin(), body.end());
    }
    return p;
}

// Rows read as alias=name, taken from the batch's first two columns.
std::vector<std::string> rows_of(const ipc::EgressBatch& e) {
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < e.batch->num_rows(); ++i) {
        out.push_back(std::string(e.batch->column(0)->string_value(i)) + "=" +
                      std::string(e.batch->column(1)->string_value(i)));
    }
    return out;
}

struct Lane {
    LaneIdentityCell identity{LaneIdentity{"ns1", "b"}};
    subscriber::SparkplugSharedState state;
    EgressEnds ends;
    // depth bounds the egress queue; a depth of 1 lets one batch fill it.
    explicit Lane(std::uint64_t depth) : ends(std::move(make_egress_channel(depth)).value()) {}
    std::string run(std::string_view topic, const Bytes& payload) {
        ::testing::internal::CaptureStderr();
        // Lane id 3 appears in logged messages; the call writes to the producer end and the test
        // pops the consumer end.
        process_birth_aliases(3, identity, state, ends.producer, topic, payload);
        return ::testing::internal::GetCapturedStderr();
    }
};

constexpr std::string_view kBirth = "spBv1.0/G/NBIRTH/E";

TEST(BirthAliasProcessing, PendingNodeGetsOneCorrectionEntry) {
    Lane lane(4);
    subscriber::queue_rebirth_request(lane.state, "b", "spBv1.0/G/NDATA/E");
    // Metrics without an alias are left out, while both metrics sharing alias 7 become rows, in
    // payload order.
    EXPECT_EQ(lane.run(kBirth, birth({{7, "Temp"}, {std::nullopt, "NoAlias"}, {7, "Temp2"}, {9, "Speed"}})),
              "");
    auto e = egress_pop(lane.ends.consumer);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->namespace_, "ns1");
    EXPECT_EQ(e->batch->schema(), subscriber::ALIAS_CORRECTION_SCHEMA.get());
    EXPECT_EQ(rows_of(*e), (std::vector<std::string>{"7=Temp", "7=Temp2", "9=Speed"}));
    EXPECT_EQ(e->snapshot_id, 0u);
    EXPECT_EQ(e->min_ts, 0);
    EXPECT_EQ(e->max_ts, 0);
    EXPECT_TRUE(e->sorted);
    EXPECT_TRUE(e->alias_correction);
    EXPECT_EQ(e->category, 2);
    // Not pending any more: the next BIRTH only refreshes the map.
    EXPECT_EQ(lane.run(kBirth, birth({{7, "Temp"}})), "");
    EXPECT_FALSE(egress_pop(lane.ends.consumer).has_value());
}

TEST(BirthAliasProcessing, BirthsThatChangeNothing) {
    struct Case {
        const char* name;
        bool pending;
        std::string_view topic;
        Bytes payload;
        bool still_pending;
    };
    const Case cases[] = {
        {"never marked", false, kBirth, birth({{1, "a"}}), false},
        {"names without aliases", true, kBirth, birth({{std::nullopt, "a"}}), true},
        {"unreadable payload", true, kBirth, Bytes{0x12, 0x09}, true},
        {"no node in the topic", true, "spBv1.0/STATE/E", birth({{1, "a"}}), true},
    };
    for (const auto& c : cases) {
        Lane lane(4);
        if (c.pending) subscriber::queue_rebirth_request(lane.state, "b", "spBv1.0/G/NDATA/E");
        (void)subscriber::drain_rebirth_requests(lane.state, "b");
        EXPECT_EQ(lane.run(c.topic, c.payload), "") << c.name;
        EXPECT_FALSE(egress_pop(lane.ends.consumer).has_value()) << c.name;
        // Still pending: a marked message queues nothing new.
        subscriber::queue_rebirth_request(lane.state, "b", "spBv1.0/G/NDATA/E");
        // An empty drain means the re-queue was suppressed because the node was still pending;
        // "never marked" gets a fresh request instead.
        EXPECT_EQ(subscriber::drain_rebirth_requests(lane.state, "b").empty(), c.still_pending) << c.name;
    }
}

// With the waiting set full, any BIRTH of a waiting node, aliases or none, readable or not, lets a new node
// be asked.
TEST(BirthAliasProcessing, AnyBirthOfAWaitingNodeGivesItsPlaceAway) {
    struct Case {
        const char* name;
        Bytes payload;
    };
    const Case cases[] = {
        {"aliases", birth({{1, "a"}})},
        {"names without aliases", birth({{std::nullopt, "a"}})},
        {"unreadable payload", Bytes{0x12, 0x09}},
    };
    for (const auto& c : cases) {
        Lane lane(4);
        subscriber::queue_rebirth_request(lane.state, "b", "spBv1.0/G/NDATA/E");
        // Together with node E, these fill all MAX_PENDING_REBIRTHS places.
        for (std::size_t i = 1; i < subscriber::MAX_PENDING_REBIRTHS; ++i) {
            subscriber::queue_rebirth_request(lane.state, "b", "spBv1.0/G/NDATA/n" + std::to_string(i));
        }
        (void)lane.run(kBirth, c.payload);
        EXPECT_EQ(subscriber::queue_rebirth_request(lane.state, "b", "spBv1.0/G/NDATA/newcomer"),
                  subscriber::RebirthQueued::Queued)
            << c.name;
    }
}

TEST(BirthAliasProcessing, CorrectionDroppedOnFullQueueComesWithTheNextBirth) {
    Lane lane(1);
    subscriber::queue_rebirth_request(lane.state, "b", "spBv1.0/G/NDATA/E");
    // The default batch fills the depth-1 queue, so the correction cannot be pushed.
    ASSERT_TRUE(egress_push(lane.ends.producer, ipc::EgressBatch{}));  // the queue is full
    EXPECT_EQ(lane.run(kBirth, birth({{1, "a"}})),
              "[lane=3] alias-correction dropped (egress full) — will retry on next BIRTH\n");
    // Only the filler comes out; the correction was dropped, not queued behind it.
    ASSERT_TRUE(egress_pop(lane.ends.consumer).has_value());
    EXPECT_FALSE(egress_pop(lane.ends.consumer).has_value());
    // Still pending, so no second request goes out meanwhile; the next BIRTH brings the correction.
    subscriber::queue_rebirth_request(lane.state, "b", "spBv1.0/G/NDATA/E");
    (void)subscriber::drain_rebirth_requests(lane.state, "b");
    EXPECT_EQ(lane.run(kBirth, birth({{1, "a"}, {2, "b"}})), "");
    auto e = egress_pop(lane.ends.consumer);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(rows_of(*e), (std::vector<std::string>{"1=a", "2=b"}));
}

TEST(BirthAliasProcessing, ReadsTheLabelAndNamespaceCurrentAtEachBirth) {
    Lane lane(4);
    // Pending is recorded under the label "renamed", which the lane takes on only before the
    // BIRTH, so the match depends on reading the identity at the BIRTH.
    subscriber::queue_rebirth_request(lane.state, "renamed", "spBv1.0/G/NDATA/E");
    lane.identity.store(LaneIdentity{"ns2", "renamed"});
    EXPECT_EQ(lane.run(kBirth, birth({{1, "a"}})), "");
    auto e = egress_pop(lane.ends.consumer);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->namespace_, "ns2");
}

}  // namespace
}  // namespace pelvaro::engine
