/*
 * Tests the lane ring made by make_lane_ring. A producer claims a slot, fills it and publishes it;
 * the consumer polls a batch of published sequence numbers, reads slots by sequence and releases
 * up to a sequence so those slots can be claimed again. The helpers derive every slot field from
 * the sequence number, so a slot read back can be matched to the sequence that wrote it. Cases
 * cover refused sizes, full, empty and wrap-around at several sizes, partial release, and a
 * producer blocked on a full ring that is woken by a release or by the stop flag.
 */
#include "pelvaro/engine/ring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace pelvaro::engine {
namespace {

// ADD_FAILURE does not stop the test, so the helper is only used with sizes the tests expect to be
// accepted.
RingEnds make_ring(std::uint64_t size) {
    auto r = make_lane_ring(size);
    if (!r.ok()) ADD_FAILURE() << r.error();
    return std::move(r).value();
}

// Each field is a different multiple of seq, so stale data from an earlier lap fails a check. For
// example, seq 5 gives payload_len 15, arena_offset 35, ingress_ns 6 and topic "t/5" with
// topic_len 3; the topic is copied without a terminator.
void fill(RingSlot& s, std::int64_t seq) {
    const std::string topic = "t/" + std::to_string(seq);
    s.payload_len = static_cast<std::uint32_t>(seq * 3);
    s.arena_offset = static_cast<std::uint32_t>(seq * 7);
    s.ingress_ns = static_cast<std::uint64_t>(seq) + 1;
    s.topic_len = static_cast<std::uint16_t>(topic.size());
    std::memcpy(s.topic, topic.data(), topic.size());
}

void expect_slot(const RingSlot& s, std::int64_t seq) {
    EXPECT_EQ(s.payload_len, seq * 3) << seq;
    EXPECT_EQ(s.arena_offset, seq * 7) << seq;
    EXPECT_EQ(s.ingress_ns, static_cast<std::uint64_t>(seq) + 1) << seq;
    EXPECT_EQ(s.topic_view(), "t/" + std::to_string(seq));
}

TEST(Ring, SizeRefusals) {
    struct Case {
        std::uint64_t size;
        const char* error;  // null: accepted
    };
    // The error text is compared whole. 1<<62 is a power of two, so it is refused only because the
    // allocation fails.
    const Case cases[] = {
        {0, "ring size 0 is not a power of two"},
        {1000, "ring size 1000 is not a power of two"},
        {std::uint64_t{1} << 62, "cannot allocate a ring of 4611686018427387904 slots"},
        {1, nullptr},
        {16384, nullptr},
    };
    for (const auto& c : cases) {
        auto r = make_lane_ring(c.size);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.size;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.ok()) << c.size;
            // An accepted ring starts zero-filled, down to the last topic byte, and polls empty.
            const RingSlot& first = r->consumer.slot(0);
            EXPECT_EQ(first.payload_len, 0u);  // zero-filled
            EXPECT_EQ(first.topic[kMaxTopicLen - 1], 0);
            EXPECT_TRUE(r->consumer.poll().empty());
        }
    }
}

class RingWrap : public ::testing::TestWithParam<std::uint64_t> {};

// Rounds of fill-to-full, check the full claim, drain; slots are reused in place after each lap.
TEST_P(RingWrap, FullEmptyAndWrapAround) {
    const auto size = static_cast<std::int64_t>(GetParam());
    auto [prod, cons] = make_ring(GetParam());
    const std::atomic<bool> stopped{true};
    const RingSlot* base = &cons.slot(0);
    std::int64_t seq = 0;
    for (int round = 0; round < 4; ++round) {
        for (std::int64_t i = 0; i < size; ++i, ++seq) {
            RingSlot* s = prod.claim(stopped);  // room: never waits, so the flag is not looked at
            ASSERT_NE(s, nullptr) << seq;
            // The slot for a sequence is base + seq % size; with size 8, seq 13 lands on slot 5,
            // so slots are reused in place lap after lap.
            EXPECT_EQ(s, base + (seq % size));
            fill(*s, seq);
            prod.publish();
        }
        // Because the flag is already set, a claim on the full ring returns nullptr at once
        // instead of waiting, as in the FullRing "stopped" case.
        EXPECT_EQ(prod.claim(stopped), nullptr) << "full ring must not hand out a slot";

        // One poll returns the whole lap; with size 8, after round 2 seq is 24 and the batch is
        // 16..23.
        const RingBatch b = cons.poll();
        EXPECT_EQ(b.first, seq - size);
        EXPECT_EQ(b.last, seq - 1);
        EXPECT_EQ(b.size(), size);
        for (std::int64_t q = b.first; q <= b.last; ++q) expect_slot(cons.slot(q), q);
        // Release is inclusive of the given sequence, so this frees every slot of the lap.
        cons.release(b.last);
        EXPECT_TRUE(cons.poll().empty());
    }

    // Partial release frees exactly that many slots.
    const std::atomic<bool> running{false};
    for (std::int64_t i = 0; i < size; ++i, ++seq) {
        fill(*prod.claim(running), seq);
        prod.publish();
    }
    // Traced with size 2: seq is 10 here, release(8) frees one slot, seq 10 is published, then the
    // ring is full again and the batch is 9..10.
    cons.release(seq - size);  // one slot processed
    ASSERT_NE(prod.claim(stopped), nullptr);
    prod.publish();
    ++seq;
    EXPECT_EQ(prod.claim(stopped), nullptr);
    EXPECT_EQ(cons.poll().size(), size);
    EXPECT_EQ(cons.poll().first, seq - size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RingWrap, ::testing::Values(1u, 2u, 8u),
                         [](const auto& tp) { return "size" + std::to_string(tp.param); });

struct FullRingCase {
    const char* name;
    bool release;  // the consumer releases a slot (else the lane is stopped)
};

class FullRing : public ::testing::TestWithParam<FullRingCase> {};

// A producer waiting on a full ring goes on when a slot is released, and gives up when the lane
// is stopped even though the consumer never releases.
TEST_P(FullRing, WaitingProducer) {
    // Filling all four slots with seq 0..3 means the waiter's claim has no room and must block.
    auto [prod, cons] = make_ring(4);
    std::atomic<bool> stop{false};
    for (int i = 0; i < 4; ++i) {
        fill(*prod.claim(stop), i);
        prod.publish();
    }
    std::atomic<bool> returned{false};
    auto waiter = std::async(std::launch::async, [&, &p = prod] {
        RingSlot* s = p.claim(stop);
        returned = true;
        if (s) {
            fill(*s, 4);
            p.publish();
        }
        return s != nullptr;
    });
    // The 20 ms sleep only gives the waiter time to block; a claim that returned early would set
    // the flag by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load()) << "claim on a full ring returned early";

    if (GetParam().release) {
        // Releasing sequence 0 frees one slot, so the waiter gets room for seq 4.
        cons.release(0);
    } else {
        stop.store(true, std::memory_order_release);
    }
    // The 10 s bound turns a waiter that never wakes into a failure instead of a hung test.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), GetParam().release);
    const RingBatch b = cons.poll();
    if (GetParam().release) {
        ASSERT_EQ(b.last, 4);
        for (std::int64_t q = b.first; q <= b.last; ++q) expect_slot(cons.slot(q), q);
    } else {
        EXPECT_EQ(b.last, 3) << "nothing published after the stop";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FullRing,
                         ::testing::Values(FullRingCase{"released", true}, FullRingCase{"stopped", false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace pelvaro::engine
