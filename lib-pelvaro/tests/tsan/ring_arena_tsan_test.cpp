// A producer and a consumer thread move millions of payloads through a small arena and ring, so that
// both wrap constantly and the producer keeps meeting a full ring and a full arena. Every payload
// must arrive once, in order, with its bytes intact (an early reuse of arena bytes would show).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "pelvaro/engine/arena.hpp"
#include "pelvaro/engine/ring.hpp"
#include "stall_watch.hpp"

namespace pelvaro::engine {
namespace {

constexpr std::uint64_t kMaxLen = 700;

std::uint32_t len_of(std::uint64_t i) {
    return static_cast<std::uint32_t>((i * 7919) % (kMaxLen + 1));
}
std::uint8_t fill_of(std::uint64_t i) {
    return static_cast<std::uint8_t>(i * 31 + 7);
}

// Payload i: its number in the first 8 bytes (when it has room), then a byte pattern of its own.
void write_payload(std::uint8_t* at, std::uint64_t i, std::uint32_t len) {
    std::memset(at, fill_of(i), len);
    if (len >= 8) std::memcpy(at, &i, 8);
}

bool payload_ok(std::span<const std::uint8_t> p, std::uint64_t i, std::uint8_t* scratch) {
    write_payload(scratch, i, static_cast<std::uint32_t>(p.size()));
    return std::memcmp(p.data(), scratch, p.size()) == 0;
}

struct PairCase {
    std::uint64_t messages;
    std::uint64_t arena_capacity;
    std::uint64_t max_in_flight;
    std::uint64_t ring_size;
    std::uint64_t release_every;  // the consumer gives arena bytes back every this many batches
};

class RingArenaStress : public ::testing::TestWithParam<PairCase> {};

TEST_P(RingArenaStress, EveryPayloadOnceInOrder) {
    const auto& c = GetParam();
    auto arena_r = new_arena(c.arena_capacity, c.max_in_flight, 0);
    ASSERT_TRUE(arena_r.ok());
    std::shared_ptr<LaneArena> arena = *arena_r;
    auto ring_r = make_lane_ring(c.ring_size);
    ASSERT_TRUE(ring_r.ok());
    RingProducer producer = std::move(ring_r->producer);
    RingConsumer consumer = std::move(ring_r->consumer);
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};

    std::thread mqtt([&] {
        StallWatch watch;
        std::uint64_t seq = 0;  // arena sequence: one per placed payload, as the mqtt worker keeps it
        for (std::uint64_t i = 0; i < c.messages; ++i) {
            const std::uint32_t len = len_of(i);
            std::optional<std::uint32_t> off;
            for (std::uint64_t spins = 0; !(off = arena_alloc(*arena, len, seq)); ++spins) {
                if ((spins & 0xffff) == 0 && (stop.load() || watch.stalled(i))) return failed.store(true);
                spin_hint();
            }
            ++seq;
            write_payload(arena->data() + *off, i, len);
            RingSlot* slot = producer.claim(stop);
            if (slot == nullptr) return failed.store(true);
            slot->payload_len = len;
            slot->arena_offset = *off;
            slot->ingress_ns = i;
            slot->topic_len = static_cast<std::uint16_t>(8 + i % 64);
            std::memset(slot->topic, 't', slot->topic_len);
            std::memcpy(slot->topic, &i, 8);
            producer.publish();
        }
    });

    StallWatch watch;
    std::uint8_t scratch[kMaxLen];
    std::uint64_t next = 0, batches = 0, bad = 0;
    while (next < c.messages && !failed.load()) {
        const RingBatch b = consumer.poll();
        if (b.empty()) {
            // Idle: give everything processed back, as the idle tick flush does.
            if (next > 0) arena_release(*arena, next - 1);
            if (watch.stalled(next)) break;
            spin_hint();
            continue;
        }
        for (std::int64_t q = b.first; q <= b.last; ++q, ++next) {
            const RingSlot& s = consumer.slot(q);
            std::uint64_t id = 0;
            std::memcpy(&id, s.topic, 8);
            if (id != next || s.ingress_ns != next || s.topic_len != 8 + next % 64 ||
                s.payload_len != len_of(next) ||
                !payload_ok(arena->payload(s.arena_offset, s.payload_len), next, scratch)) {
                if (bad++ < 5)
                    ADD_FAILURE() << "slot " << q << " carries message " << id << ", expected " << next;
            }
        }
        consumer.release(b.last);
        // The tick flush gives arena bytes back less often than the consumer polls.
        if (++batches % c.release_every == 0) arena_release(*arena, static_cast<std::uint64_t>(b.last));
    }
    stop.store(true);
    mqtt.join();
    EXPECT_FALSE(failed.load()) << "producer gave up";
    EXPECT_EQ(next, c.messages);
    EXPECT_EQ(bad, 0u);
    const ArenaStats st = arena_stats(*arena);
    EXPECT_GT(st.wraps, 100u);
    EXPECT_LE(st.in_flight, c.max_in_flight);
}

INSTANTIATE_TEST_SUITE_P(Cases, RingArenaStress,
                         ::testing::Values(PairCase{1'500'000, 65536, 256, 128, 1},
                                           PairCase{1'000'000, 8192, 64, 16, 4},
                                           PairCase{1'000'000, 1 << 20, 16, 1024, 2}),
                         [](const auto& tp) {
                             const PairCase& p = tp.param;
                             return "arena" + std::to_string(p.arena_capacity) + "_records" +
                                    std::to_string(p.max_in_flight) + "_ring" + std::to_string(p.ring_size) +
                                    "_release" + std::to_string(p.release_every);
                         });

}  // namespace
}  // namespace pelvaro::engine
