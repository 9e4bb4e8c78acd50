// The consumer thread's tick flush pushes and the egress thread pops on their own threads: millions
// of entries must come out once each, in order, with every field and batch share intact.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "pelvaro/engine/egress_channel.hpp"
#include "pelvaro/engine/ring.hpp"
#include "stall_watch.hpp"

namespace pelvaro::engine {
namespace {

// One stress run: how many entries cross the channel, and the capacity the channel is made with.
struct ChannelCase {
    std::uint64_t entries;
    std::uint64_t capacity;
};

class EgressStress : public ::testing::TestWithParam<ChannelCase> {};

// Cycles through ten namespace strings. The consumer rebuilds the same string for entry i to check
// that the string field arrived intact.
std::string ns_of(std::uint64_t i) {
    return "lane-ns-" + std::to_string(i % 10);
}

TEST_P(EgressStress, EveryEntryOnceInOrder) {
    const auto& c = GetParam();
    auto r = make_egress_channel(c.capacity);
    ASSERT_TRUE(r.ok());
    EgressProducer producer = std::move(r->producer);
    EgressConsumer consumer = std::move(r->consumer);
    // batch shares ownership with token but points at nothing. token.use_count() therefore counts
    // every live copy of batch, and a copy's use_count() is above zero even though its pointer is
    // null.
    auto token = std::make_shared<int>(0);
    const std::shared_ptr<const pelvaro::arrow::RecordBatch> batch(token, nullptr);
    std::atomic<bool> gave_up{false};

    std::thread flush([&] {
        StallWatch watch;
        for (std::uint64_t i = 0; i < c.entries; ++i) {
            ipc::EgressBatch e;
            e.namespace_ = ns_of(i);
            // Only every 64th entry carries a batch, so the check can tell a shared share from an
            // empty one.
            if (i % 64 == 0) e.batch = batch;
            e.snapshot_id = i;
            e.min_ts = -static_cast<std::int64_t>(i);
            e.max_ts = static_cast<std::int64_t>(i) * 2;
            e.sorted = i % 3 == 0;
            e.alias_correction = i % 5 == 0;
            e.category = static_cast<std::uint8_t>(i % 5);
            // A failed push means the channel is full. Only every 65536th retry checks for a stall
            // or a give-up, which keeps the retry loop cheap. Setting gave_up on exit also tells
            // the consumer to stop.
            for (std::uint64_t spins = 0; !egress_push(producer, std::move(e)); ++spins) {
                if ((spins & 0xffff) == 0 && (gave_up.load() || watch.stalled(i))) return gave_up.store(true);
                spin_hint();
            }
        }
    });

    StallWatch watch;
    std::uint64_t next = 0, bad = 0;
    // Runs until every entry has arrived. It leaves early only after a stall or when the producer
    // gave up.
    for (std::uint64_t spins = 0; next < c.entries;) {
        auto e = egress_pop(consumer);
        if (!e) {
            if ((++spins & 0xffff) == 0 && (gave_up.load() || watch.stalled(next))) break;
            spin_hint();
            continue;
        }
        const std::uint64_t i = next++;
        // Each field is rebuilt from its expected index. For example, entry 128 must carry a batch
        // (128 % 64 == 0), entry 129 must not, and entry 129 must have min_ts −129 and max_ts 258.
        const bool ok = e->snapshot_id == i && e->min_ts == -static_cast<std::int64_t>(i) &&
                        e->max_ts == static_cast<std::int64_t>(i) * 2 && e->sorted == (i % 3 == 0) &&
                        e->alias_correction == (i % 5 == 0) && e->category == i % 5 &&
                        (e->batch.use_count() > 0) == (i % 64 == 0) && e->namespace_ == ns_of(i);
        // Only the first five mismatches are reported, but bad counts them all.
        if (!ok && bad++ < 5) ADD_FAILURE() << "entry " << e->snapshot_id << " where " << i << " was due";
    }
    // Stops a producer still retrying after the consumer broke out early.
    gave_up.store(true);
    flush.join();
    EXPECT_EQ(next, c.entries);
    EXPECT_EQ(bad, 0u);
    EXPECT_FALSE(egress_pop(consumer));
    // token plus batch make two references. Each popped entry has died by now, so any third
    // reference would still sit in the channel.
    EXPECT_EQ(token.use_count(), 2) << "a queue slot still holds a batch";
}

INSTANTIATE_TEST_SUITE_P(Cases, EgressStress,
                         ::testing::Values(ChannelCase{3'000'000, 64}, ChannelCase{1'000'000, 1},
                                           ChannelCase{2'000'000, 7}),
                         [](const auto& tp) { return "capacity" + std::to_string(tp.param.capacity); });

}  // namespace
}  // namespace pelvaro::engine
