// A consumer thread's surroundings built by hand: ring, arena, egress queue, identity and counters,
// with small category buffers, a clock the test moves, and decoders that record what they are given.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/engine/consumer.hpp"

namespace pelvaro::engine::testing {

inline constexpr std::string_view kPlaceholder = "__korvo_alias::";

// Counter clock the test moves by hand; 1 MHz, so one tick is one microsecond.
struct ManualClock {
    static inline std::atomic<std::uint64_t> now{1'000'000};
    static std::uint64_t read() { return now.load(std::memory_order_relaxed); }
    static ConsumerClock clock() { return {&read, 1'000'000}; }
};

struct Recorded {
    static inline std::mutex mutex;
    static inline std::vector<std::string> births;                            // BIRTH topics
    static inline std::vector<std::pair<std::string, std::string>> rebirths;  // (broker label, topic)
    static inline std::vector<std::string> decoded_topics;
    static void clear() {
        std::lock_guard lock(mutex);
        births.clear();
        rebirths.clear();
        decoded_topics.clear();
    }
};

// One unsigned row per ';'-separated name of the payload; a name with the placeholder prefix marks
// the buffer for a rebirth, as the Sparkplug decoder does.
inline std::size_t fake_decode(buffers::HierarchyBuffer& b, std::string_view topic,
                               std::span<const std::uint8_t> payload, std::int64_t ingress_ns) {
    {
        std::lock_guard lock(Recorded::mutex);
        Recorded::decoded_topics.emplace_back(topic);
    }
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::size_t rows = 0;
    b.needs_rebirth = 0;
    while (!text.empty()) {
        const auto cut = text.find(';');
        const std::string_view name = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
        sparkplug::SparkplugMetric m;
        m.datatype = sparkplug::datatype::uint64;
        m.value = std::uint64_t{rows};
        if (buffers::append_metric_row(b, topic, m, name, 0, 0, ingress_ns)) ++rows;
        if (name.substr(0, kPlaceholder.size()) == kPlaceholder) b.needs_rebirth = 1;
    }
    return rows;
}

inline void fake_births(ConsumerState&, std::string_view topic, std::span<const std::uint8_t>) {
    std::lock_guard lock(Recorded::mutex);
    Recorded::births.emplace_back(topic);
}

inline void fake_rebirth(ConsumerState&, std::string_view label, std::string_view topic) {
    std::lock_guard lock(Recorded::mutex);
    Recorded::rebirths.emplace_back(label, topic);
}

inline ConsumerDecoders fake_decoders() {
    return {&fake_decode, &fake_births, &fake_rebirth};
}

struct ConsumerRig {
    std::shared_ptr<LaneArena> arena;
    std::optional<RingProducer> producer;
    std::optional<EgressConsumer> egress_out;
    std::shared_ptr<LaneIdentityCell> identity;
    std::shared_ptr<LaneStats> stats = std::make_shared<LaneStats>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> producer_done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> consumer_done = std::make_shared<std::atomic<bool>>(false);
    ConsumerArgs args;
    std::uint64_t next_seq = 0;

    explicit ConsumerRig(std::uint64_t egress_depth = 16, std::uint64_t ring_size = 64) {
        arena = new_arena(1 << 20, ring_size, 0).value();
        auto ring = make_lane_ring(ring_size).value();
        producer.emplace(std::move(ring.producer));
        auto egress = make_egress_channel(egress_depth).value();
        egress_out.emplace(std::move(egress.consumer));
        identity = std::make_shared<LaneIdentityCell>(LaneIdentity{"ns1", "b1"});
        args.lane = 7;
        args.tick = TickInterval::from_micros(5000);
        args.arena = arena;
        args.identity = identity;
        args.egress.emplace(std::move(egress.producer));
        args.stats = stats;
        args.ring.emplace(std::move(ring.consumer));
        args.stop = stop;
        args.producer_done = producer_done;
        args.consumer_done = consumer_done;
        args.consumed = std::make_shared<std::atomic<std::uint64_t>>(0);
        args.buffer_rows = 64;
        args.decoders = fake_decoders();
        args.clock = ManualClock::clock();
        args.placement.pin = false;
    }

    // Copies the payload into the arena and publishes one slot, as the mqtt thread does.
    void publish(std::string_view topic, std::string_view payload) {
        RingSlot* slot = nullptr;
        while ((slot = producer->claim(*stop)) == nullptr) {
        }
        // The arena refuses while every record is in flight; the consumer frees each as it takes its slot.
        std::optional<std::uint32_t> off;
        while (!(off = arena_alloc(*arena, payload.size(), next_seq))) {
            ManualClock::now += 1000;
            std::this_thread::yield();
        }
        ++next_seq;
        std::memcpy(arena->data() + *off, payload.data(), payload.size());
        slot->payload_len = static_cast<std::uint32_t>(payload.size());
        slot->topic_len = static_cast<std::uint16_t>(topic.size());
        slot->arena_offset = *off;
        slot->ingress_ns = 1'700'000'000'000'000'000ULL;
        std::memcpy(slot->topic, topic.data(), topic.size());
        producer->publish();
    }

    // A stand-in egress thread: adds up the rows of every batch queued until the consumer is done and
    // the queue is empty, then sets `finished`.
    std::thread count_egress_rows(std::atomic<std::uint64_t>& rows, std::atomic<bool>& finished) {
        return std::thread([this, &rows, &finished] {
            for (;;) {
                if (auto e = egress_pop(*egress_out)) {
                    rows += static_cast<std::uint64_t>(e->batch->num_rows());
                    continue;
                }
                if (consumer_done->load(std::memory_order_acquire)) {
                    while (auto e = egress_pop(*egress_out))
                        rows += static_cast<std::uint64_t>(e->batch->num_rows());
                    break;
                }
                std::this_thread::yield();
            }
            finished = true;
        });
    }

    // Every entry queued so far.
    std::vector<ipc::EgressBatch> drain() {
        std::vector<ipc::EgressBatch> out;
        while (auto e = egress_pop(*egress_out)) out.push_back(std::move(*e));
        return out;
    }
};

}  // namespace pelvaro::engine::testing
