#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>

#include "consumer_rig.hpp"
#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/engine/consumer.hpp"
#include "pelvaro/prometheus/metrics.hpp"
#include "pelvaro/sparkplug/payload.hpp"
#include "pelvaro/sparkplug/topic.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"

namespace pelvaro::engine {
namespace {

using testing::ConsumerRig;
using testing::ManualClock;
using testing::Recorded;

ConsumerState make_state(ConsumerRig& rig) {
    auto st = new_consumer_state(rig.args, "b1");
    EXPECT_TRUE(st.ok());
    return std::move(st).value();
}

// Takes every published slot through consume_slot, as one batch of the consumer loop.
void consume_all(ConsumerRig& rig, ConsumerState& st) {
    RingConsumer& ring = *rig.args.ring;
    const RingBatch b = ring.poll();
    for (std::int64_t s = b.first; s <= b.last; ++s) {
        const auto prev = rig.args.consumed->fetch_add(1);
        consume_slot(st, rig.args.decoders, nullptr, ring.slot(s), prev);
    }
    if (!b.empty()) ring.release(b.last);
}

TEST(Consumer, SlotsReachTheirCategoryAndBookkeeping) {
    struct Case {
        const char* name;
        std::string topic;
        std::string payload;
        std::array<std::uint64_t, kCategoryCount> rows;  // rows per category afterwards
        std::size_t births;                              // alias registrations
        std::size_t rebirths;                            // rebirth requests queued
        std::uint64_t data_messages;
    };
    const std::string bad_topic = std::string("spBv1.0/G1/NDATA/\xff\xfe", 19);
    const Case cases[] = {
        {"data", "spBv1.0/G1/NDATA/E1", "a;b", {0, 0, 2, 0, 0}, 0, 0, 1},
        {"plain topic is data", "sensors/line1/temp", "t", {0, 0, 1, 0, 0}, 0, 0, 1},
        {"birth registers aliases", "spBv1.0/G1/NBIRTH/E1", "x", {1, 0, 0, 0, 0}, 1, 0, 0},
        {"marked birth asks nothing",
         "spBv1.0/G1/DBIRTH/E1/D1",
         "__korvo_alias::3",
         {1, 0, 0, 0, 0},
         1,
         0,
         0},
        {"marked data asks once", "spBv1.0/G1/DDATA/E1/D1", "__korvo_alias::3", {0, 0, 1, 0, 0}, 0, 1, 1},
        {"marked cmd asks once", "spBv1.0/G1/NCMD/E1", "__korvo_alias::9", {0, 0, 0, 1, 0}, 0, 1, 0},
        {"marked death asks nothing", "spBv1.0/G1/NDEATH/E1", "__korvo_alias::1", {0, 1, 0, 0, 0}, 0, 0, 0},
        {"state online", "spBv1.0/STATE/host1", "ONLINE", {0, 0, 0, 0, 1}, 0, 0, 0},
        {"state empty payload", "STATE/x", "", {0, 0, 0, 0, 0}, 0, 0, 0},
        {"topic not utf-8", bad_topic, "v", {0, 0, 1, 0, 0}, 0, 0, 1},
    };
    ConsumerRig rig;
    ConsumerState st = make_state(rig);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded::clear();
        for (auto& b : st.buffers) {
            auto cut = buffers::extract_batch(b);  // start every case with empty buffers
            ASSERT_TRUE(cut.ok());
        }
        const std::uint64_t before = st.messages;
        const std::uint64_t data_before = st.data_messages;
        rig.publish(c.topic, c.payload);
        consume_all(rig, st);
        for (std::size_t k = 0; k < kCategoryCount; ++k) EXPECT_EQ(st.buffers[k].row_count(), c.rows[k]) << k;
        EXPECT_EQ(Recorded::births.size(), c.births);
        EXPECT_EQ(Recorded::rebirths.size(), c.rebirths);
        EXPECT_EQ(st.messages, before + 1);
        EXPECT_EQ(st.data_messages - data_before, c.data_messages);
        EXPECT_EQ(st.last_consumed, before);
        for (const auto& b : st.buffers) EXPECT_EQ(b.needs_rebirth, 0);
    }
    // The decoder is handed the empty text for a topic that is not UTF-8.
    EXPECT_EQ(Recorded::decoded_topics.back(), "");
}

TEST(Consumer, RebirthCarriesTheLabelCurrentAtThatMessage) {
    ConsumerRig rig;
    ConsumerState st = make_state(rig);
    Recorded::clear();
    rig.publish("spBv1.0/G1/NDATA/E1", "__korvo_alias::1");
    consume_all(rig, st);
    rig.identity->store(LaneIdentity{"ns1", "b2"});  // a hot reload renamed the broker
    rig.publish("spBv1.0/G1/NDATA/E1", "__korvo_alias::1");
    consume_all(rig, st);
    ASSERT_EQ(Recorded::rebirths.size(), 2u);
    EXPECT_EQ(Recorded::rebirths[0].first, "b1");
    EXPECT_EQ(Recorded::rebirths[1].first, "b2");
}

std::string sparkplug(
    std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> metrics) {
    sparkplug::Payload p;
    p.timestamp = 1'700'000'000'000;
    p.seq = 1;
    for (auto& [name, alias] : metrics) {
        sparkplug::Payload::Metric m;
        m.name = name;
        m.alias = alias;
        m.datatype = 10;
        m.value = double{1.5};
        p.metrics.push_back(std::move(m));
    }
    sparkplug::ByteBuffer out;
    EXPECT_TRUE(sparkplug::encode_payload(p, out).ok());
    return std::string(out.begin(), out.end());
}

// With the service's decoder and host state: a marked DATA asks its node once for a BIRTH, the BIRTH
// that answers sends one alias correction, and later alias-only metrics carry the BIRTH's names.
TEST(Consumer, RebirthRoundTripWithTheSparkplugDecoder) {
    ConsumerRig rig;
    rig.args.decoders = sparkplug_decoders();
    rig.args.sparkplug_state = new_sparkplug_state();
    ConsumerState st = make_state(rig);
    auto& shared = *rig.args.sparkplug_state;

    rig.publish("spBv1.0/G1/NDATA/E1", sparkplug({{std::string(testing::kPlaceholder) + "5", 5}}));
    rig.publish("spBv1.0/G1/NDATA/E1", sparkplug({{std::string(testing::kPlaceholder) + "5", 5}}));
    consume_all(rig, st);
    const auto requests = subscriber::drain_rebirth_requests(shared, "b1");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].edge_node_id, "E1");

    rig.publish("spBv1.0/G1/NBIRTH/E1", sparkplug({{"temp", 5}}));
    rig.publish("spBv1.0/G1/NDATA/E1", sparkplug({{std::nullopt, 5}}));
    consume_all(rig, st);
    const auto queued = rig.drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(queued[0].alias_correction);
    EXPECT_EQ(queued[0].namespace_, "ns1");
    EXPECT_EQ(st.buffers[sparkplug::ds_birth].row_count(), 1u);
    EXPECT_EQ(st.buffers[sparkplug::ds_data].row_count(), 3u);
    flush_tick(st);
    const auto batches = rig.drain();
    ASSERT_EQ(batches.size(), 2u);
    const auto rows = sample_rows(*batches[1].batch, 0, 0, 5);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].metric_name, "temp");
}

// An NDEATH ends its node's wait for a rebirth (a marked message asks it again); a device's DDEATH does not.
TEST(Consumer, NodeDeathEndsTheRebirthWait) {
    const struct {
        const char* topic;
        bool asked_again;
    } cases[] = {{"spBv1.0/G1/NDEATH/E1", true}, {"spBv1.0/G1/DDEATH/E1/d1", false}};
    for (const auto& c : cases) {
        ConsumerRig rig;
        rig.args.decoders = sparkplug_decoders();
        rig.args.sparkplug_state = new_sparkplug_state();
        ConsumerState st = make_state(rig);
        auto& shared = *rig.args.sparkplug_state;
        const std::string marked = sparkplug({{std::string(testing::kPlaceholder) + "5", 5}});
        rig.publish("spBv1.0/G1/NDATA/E1", marked);
        consume_all(rig, st);
        ASSERT_EQ(subscriber::drain_rebirth_requests(shared, "b1").size(), 1u) << c.topic;
        rig.publish(c.topic, sparkplug({{"bdSeq", std::nullopt}}));
        rig.publish("spBv1.0/G1/NDATA/E1", marked);
        consume_all(rig, st);
        EXPECT_EQ(subscriber::drain_rebirth_requests(shared, "b1").size(), c.asked_again ? 1u : 0u)
            << c.topic;
    }
}

struct FlushRig {
    ConsumerRig rig;
    ConsumerState st;
    std::pair<broadcast::Sender<LaneMetricsEvent>, broadcast::Receiver<LaneMetricsEvent>> feed =
        broadcast::channel<LaneMetricsEvent>(64);

    explicit FlushRig(std::uint64_t egress_depth = 16) : rig(egress_depth), st(make_state(rig)) {
        st.metrics_sender = feed.first;
    }
    void rows(std::string_view topic, std::string_view names) {
        rig.publish(topic, names);
        consume_all(rig, st);
    }
    std::vector<LaneMetricsEvent> events() {
        std::vector<LaneMetricsEvent> out;
        for (;;) {
            auto r = feed.second.try_recv();
            if (!r.value) break;
            out.push_back(std::move(*r.value));
        }
        return out;
    }
};

TEST(FlushTick, OnlyDataBatchesFeedTheLiveFeed) {
    FlushRig f;
    f.rows("spBv1.0/G1/NBIRTH/E1", "a");
    f.rows("spBv1.0/G1/NDEATH/E1", "a");
    f.rows("spBv1.0/G1/NCMD/E1", "a");
    f.rows("spBv1.0/STATE/h", "ONLINE");
    flush_tick(f.st);
    EXPECT_TRUE(f.events().empty());
    const auto queued = f.rig.drain();
    ASSERT_EQ(queued.size(), 4u);
    const std::uint8_t cats[] = {0, 1, 3, 4};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(queued[i].category, cats[i]);
        EXPECT_EQ(queued[i].namespace_, "ns1");
        EXPECT_FALSE(queued[i].alias_correction);
    }

    f.rows("spBv1.0/G1/NDATA/E1", "a;b;c");
    f.rows("spBv1.0/G1/NDATA/E1", "d");
    flush_tick(f.st);
    const auto ev = f.events();
    ASSERT_EQ(ev.size(), 2u);
    const auto& tp = std::get<LaneThroughput>(ev[0]);
    EXPECT_EQ(tp.msgs, 2u);
    EXPECT_EQ(tp.metrics, 4u);
    EXPECT_EQ(tp.lane_id, 7u);
    EXPECT_EQ(std::get<SampleRows>(ev[1]).rows.size(), 4u);
    EXPECT_EQ(f.st.batches, 5u);
    EXPECT_EQ(f.st.rows, 8u);
    EXPECT_EQ(f.rig.stats->consumer.batches.load(), 5u);
    EXPECT_EQ(f.rig.stats->consumer.messages.load(), 6u);
}

TEST(FlushTick, TickSecondsFromStartOrTheTickWhenNoTimePassed) {
    struct Case {
        std::uint64_t advance_us;
        float tick_secs;
    };
    const Case cases[] = {{250'000, 0.25F}, {0, 0.005F}};
    for (const auto& c : cases) {
        FlushRig f;  // the consumer starts at the clock's current value
        ManualClock::now += c.advance_us;
        f.rows("spBv1.0/G1/NDATA/E1", "a");
        flush_tick(f.st);
        const auto ev = f.events();
        ASSERT_FALSE(ev.empty());
        EXPECT_FLOAT_EQ(std::get<LaneThroughput>(ev[0]).tick_secs, c.tick_secs);
    }
}

// A full egress queue holds the rows back in their slab, as a slab stall does: nothing is dropped, the hold
// is said once when it begins and once when a flush queues everything again.
TEST(FlushTick, FullEgressQueueHoldsRowsBack) {
    FlushRig f(1);  // room for one batch
    ::testing::internal::CaptureStderr();
    f.rows("spBv1.0/G1/NBIRTH/E1", "a;b");
    f.rows("spBv1.0/G1/NDATA/E1", "c;d;e");
    flush_tick(f.st);
    f.rows("spBv1.0/G1/NDATA/E1", "f");
    flush_tick(f.st);  // still full: the DATA rows keep waiting
    EXPECT_EQ(f.st.batches, 1u);
    EXPECT_EQ(f.st.dropped_batches, 0u);
    EXPECT_EQ(f.st.buffers[sparkplug::ds_data].row_count(), 4u);
    ASSERT_EQ(f.rig.drain().size(), 1u);
    ManualClock::now += 2'000'000;
    flush_tick(f.st);
    const auto queued = f.rig.drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].batch->num_rows(), 4);
    EXPECT_EQ(f.st.rows, 6u);
    const auto& k = f.rig.stats->consumer;
    EXPECT_EQ(k.dropped_batches.load(), 0u);
    EXPECT_EQ(k.dropped_rows.load(), 0u);
    EXPECT_EQ(k.lost_rows.load(), 0u);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[lane=7 ns=ns1] egress queue full: 3 rows held back, all 1 entries queued"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("egress queue full:"), log.rfind("egress queue full:")) << log;  // said once
    EXPECT_NE(
        log.find("[lane=7 ns=ns1] egress queue full over after 2.0 s, 1 batch held back over 2 flushes\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("DROPPED"), std::string::npos) << log;
}

// The end of a hold counts the batches held back, each once however many flushes it waited, and the flushes
// apart: two tables held over three flushes are two batches, not the six cuts the flushes refused.
TEST(FlushTick, HeldBackBatchesAreCountedOnce) {
    FlushRig f(1);
    ::testing::internal::CaptureStderr();
    f.rows("spBv1.0/G1/NBIRTH/E1", "a");
    f.rows("spBv1.0/G1/NDATA/E1", "b");
    f.rows("spBv1.0/G1/NCMD/E1", "c");
    flush_tick(f.st);  // the birth is queued; data and commands are held
    flush_tick(f.st);  // held again
    ASSERT_EQ(f.rig.drain().size(), 1u);
    flush_tick(f.st);  // the data is queued, the commands wait once more
    ASSERT_EQ(f.rig.drain().size(), 1u);
    flush_tick(f.st);  // the commands are queued: the hold is over
    ASSERT_EQ(f.rig.drain().size(), 1u);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("egress queue full over after 0.0 s, 2 batches held back over 3 flushes\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(f.st.queue_full_flushes, 0u);
    EXPECT_EQ(f.st.queue_full_batches, 0u);
}

TEST(FlushTick, KeyPrefixChangeReachesEveryBufferBeforeTheCut) {
    FlushRig f;
    f.rows("spBv1.0/G1/NDATA/E1", "a");
    f.rig.identity->store(LaneIdentity{"ns2", "b9"});
    flush_tick(f.st);
    EXPECT_EQ(f.st.cached_key_prefix, "b9");
    for (const auto& b : f.st.buffers) EXPECT_EQ(b.key_prefix, "b9");
    const auto queued = f.rig.drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].namespace_, "ns2");
}

// The mqtt thread waits while the arena has no room, so a payload's bytes must come back as soon as its
// slot is processed, not at the next tick: here no tick ever runs, and ten times the arena's bytes and
// records pass through it.
TEST(Consumer, ArenaBytesComeBackWithEachSlotWithoutATick) {
    for (const std::string_view topic : {"spBv1.0/G1/NDATA/E1", "spBv1.0/G1/NBIRTH/E1", "spBv1.0/STATE/h"}) {
        SCOPED_TRACE(topic);
        ConsumerRig rig;  // 1 MiB arena, 64 records
        ConsumerState st = make_state(rig);
        const std::string payload(100'000, 'x');
        for (std::uint64_t seq = 0; seq < 640; ++seq) {
            RingSlot* slot = rig.producer->try_claim();
            ASSERT_NE(slot, nullptr);
            const auto off = arena_alloc(*rig.arena, payload.size(), seq);
            ASSERT_TRUE(off.has_value()) << "message " << seq;
            std::memcpy(rig.arena->data() + *off, payload.data(), payload.size());
            slot->payload_len = static_cast<std::uint32_t>(payload.size());
            slot->topic_len = static_cast<std::uint16_t>(topic.size());
            slot->arena_offset = *off;
            std::memcpy(slot->topic, topic.data(), topic.size());
            rig.producer->publish();
            consume_all(rig, st);
            ASSERT_EQ(arena_stats(*rig.arena).in_flight, 0u);
        }
        EXPECT_EQ(arena_stats(*rig.arena).drops, 0u);
        EXPECT_EQ(st.batches, 0u);  // no flush on the way
    }
}

// Counted at every refused cut, said once when the stall begins and once when it ends.
TEST(FlushTick, SlabStallsCountUntilAnExtractionSucceeds) {
    FlushRig f(64);
    ::testing::internal::CaptureStderr();
    std::vector<ipc::EgressBatch> held;  // batches still being sent keep their slabs
    for (std::size_t i = 0; i < buffers::SLABS_PER_BUFFER; ++i) {
        f.rows("spBv1.0/G1/NDATA/E1", "a");
        flush_tick(f.st);
        for (auto& e : f.rig.drain()) held.push_back(std::move(e));
    }
    ASSERT_EQ(held.size(), buffers::SLABS_PER_BUFFER - 1);  // the last cut found no free slab
    EXPECT_EQ(f.st.slab_stalls, 1u);
    f.rows("spBv1.0/G1/NDATA/E1", "b");
    flush_tick(f.st);
    EXPECT_EQ(f.st.slab_stalls, 2u);
    EXPECT_EQ(f.st.buffers[sparkplug::ds_data].row_count(), 2u);  // rows wait for a later flush
    held.clear();
    ManualClock::now += 1'500'000;
    flush_tick(f.st);
    EXPECT_EQ(f.st.slab_stalls, 0u);
    const auto queued = f.rig.drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].batch->num_rows(), 2);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string begun =
        "[lane=7 ns=ns1 cat=ds_data] slab stall: 1 rows pending, all 16 slabs in-flight";
    EXPECT_NE(log.find(begun), std::string::npos) << log;
    EXPECT_EQ(log.find("slab stall:"), log.rfind("slab stall:")) << log;  // said once
    EXPECT_NE(log.find("[lane=7 ns=ns1 cat=ds_data] slab stall over after 1.5 s, 2 cuts refused\n"),
              std::string::npos)
        << log;
}

// A dictionary past its bounds starts afresh after the flush's cuts, with one line each time; later batches
// carry the right texts.
TEST(FlushTick, DictionaryPastItsBoundsStartsAfreshWithOneLine) {
    FlushRig f;
    f.st.buffers[sparkplug::ds_data].dictionary_bounds = {2, 1 << 20};
    ::testing::internal::CaptureStderr();
    f.rows("spBv1.0/G1/NDATA/E1", "a;b;c");
    flush_tick(f.st);
    f.rows("spBv1.0/G1/NDATA/E2", "d;a");
    flush_tick(f.st);
    f.rows("spBv1.0/G1/NDATA/E3", "x");
    flush_tick(f.st);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[lane=7 ns=ns1 cat=ds_data] metric_name dictionary started afresh at 3 texts, 3 bytes\n"
              "[lane=7 ns=ns1 cat=ds_data] topic dictionary started afresh at 3 texts, 57 bytes\n"
              "[lane=7 ns=ns1 cat=ds_data] metric_name dictionary started afresh at 3 texts, 3 bytes\n");
    const auto texts = [](const arrow::RecordBatch& b, std::size_t column) {
        std::string out;
        const auto& a = b.column(column);
        for (std::int64_t i = 0; i < a->length(); ++i) {
            out += std::string(a->dictionary()->string_value(a->index(i))) + " ";
        }
        return out;
    };
    const auto queued = f.rig.drain();
    ASSERT_EQ(queued.size(), 3u);
    const char* want[][2] = {{"spBv1.0/G1/NDATA/E1 spBv1.0/G1/NDATA/E1 spBv1.0/G1/NDATA/E1 ", "a b c "},
                             {"spBv1.0/G1/NDATA/E2 spBv1.0/G1/NDATA/E2 ", "d a "},
                             {"spBv1.0/G1/NDATA/E3 ", "x "}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(texts(*queued[i].batch, 4), want[i][0]);  // topic
        EXPECT_EQ(texts(*queued[i].batch, 5), want[i][1]);  // metric_name
    }
}

// The thread body: stopping while the mqtt thread is still publishing loses no slot.
TEST(RunConsumer, StopTakesEverySlotPublishedBeforeTheProducerEnded) {
    ConsumerRig rig(1024, 64);
    constexpr int kMessages = 3000;
    rig.args.buffer_rows = 4096;  // one slab holds the whole stream, however the threads are scheduled
    std::atomic<std::uint64_t> rows_out{0};
    std::atomic<bool> egress_done{false};
    std::thread egress = rig.count_egress_rows(rows_out, egress_done);
    std::thread consumer([&] { run_consumer(std::move(rig.args)); });
    // A stop arriving mid-stream: the producer still finishes what it had taken from the broker.
    for (int i = 0; i < kMessages; ++i) {
        if (i == 10) rig.stop->store(true);
        ManualClock::now += 100;
        rig.publish("spBv1.0/G1/NDATA/E1", "m");
    }
    rig.producer_done->store(true, std::memory_order_release);
    consumer.join();
    egress.join();
    EXPECT_TRUE(egress_done);
    EXPECT_EQ(rows_out.load(), static_cast<std::uint64_t>(kMessages));
    EXPECT_EQ(rig.stats->consumer.messages.load(), static_cast<std::uint64_t>(kMessages));
}

// Messages with more rows than the current slab has room for: the batch is cut before such a message,
// and while every slab is in flight or the egress queue is full the consumer waits instead of letting the
// slab refuse rows or dropping a batch.
TEST(RunConsumer, NoRowRefusedWhenMessagesOutgrowTheSlab) {
    struct Case {
        const char* name;
        std::chrono::milliseconds egress_stall;
        std::uint64_t egress_depth;
        bool mixed;  // messages of four categories in turn: the queue fills before any category's slabs
    };
    const Case cases[] = {
        {"egress draining", std::chrono::milliseconds(0), 16, false},
        {"every slab in flight for a while", std::chrono::milliseconds(300), 16, false},
        {"four categories, queue of 2, egress stalled", std::chrono::milliseconds(300), 2, true},
    };
    const char* topics[] = {"spBv1.0/G1/NBIRTH/E1", "spBv1.0/G1/NDEATH/E1", "spBv1.0/G1/NDATA/E1",
                            "spBv1.0/G1/NCMD/E1"};
    for (const Case& c : cases) {
        ConsumerRig rig(c.egress_depth);  // 64 rows per slab
        constexpr int kMessages = 40;
        std::string payload = "a";
        for (int i = 1; i < 40; ++i) payload += ";a";  // 40 rows a message
        for (int i = 0; i < kMessages; ++i) rig.publish(c.mixed ? topics[i % 4] : topics[2], payload);
        std::atomic<std::uint64_t> rows_out{0};
        std::set<std::pair<int, std::uint64_t>> ids;  // (category, snapshot id) of every batch
        std::uint64_t repeated_ids = 0;
        std::thread egress([&] {
            std::this_thread::sleep_for(c.egress_stall);
            for (;;) {
                const bool done = rig.consumer_done->load(std::memory_order_acquire);
                while (auto e = egress_pop(*rig.egress_out)) {
                    rows_out += static_cast<std::uint64_t>(e->batch->num_rows());
                    if (!ids.emplace(static_cast<int>(e->category), e->snapshot_id).second) ++repeated_ids;
                }
                if (done) break;
                std::this_thread::yield();
            }
        });
        std::thread consumer([&] { run_consumer(std::move(rig.args)); });
        while (rig.stats->consumer.messages.load() < kMessages) {
            ManualClock::now += 100;
            std::this_thread::yield();
        }
        rig.stop->store(true);
        rig.producer_done->store(true, std::memory_order_release);
        consumer.join();
        egress.join();
        EXPECT_EQ(rows_out.load(), 40u * kMessages) << c.name;
        EXPECT_EQ(rig.stats->consumer.dropped_batches.load(), 0u) << c.name;
        // Several cuts fall within one tick here; each batch still has an id of its own.
        EXPECT_GT(ids.size(), 1u) << c.name;
        EXPECT_EQ(repeated_ids, 0u) << c.name;
    }
}

// A stopping lane whose slabs the egress thread never frees: the consumer waits once for the whole lane,
// not once per message, then takes the rest of the ring unread; every message ends up delivered, left in a
// slab or counted as dropped.
TEST(RunConsumer, StopWaitsOneBudgetForTheLaneAndCountsWhatItGivesUp) {
    struct Case {
        const char* name;
        std::chrono::milliseconds egress_frees_after;  // negative: never before the consumer ends
        std::uint64_t dropped_messages;
        std::uint64_t lost_rows;
        std::uint64_t lost_messages;  // whose rows were left in a slab
        const char* line;             // the stop line, or nothing
    };
    constexpr int kMessages = 40;
    constexpr std::uint64_t kRowsEach = 40;
    constexpr auto kBudget = std::chrono::milliseconds(300);
    const Case cases[] = {
        // 15 batches in flight and 40 rows in the last slab; the 24 messages behind them give up together.
        {"egress never frees a slab", std::chrono::milliseconds(-1), 24, 40, 1,
         "Lane 7 [ns1] consumer stopped with 24 messages unread and 40 rows of 1 messages never batched; "
         "dropped\n"},
        {"egress frees the slabs within the budget", std::chrono::milliseconds(100), 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        ConsumerRig rig;  // 64 rows per slab: one 40-row message per batch
        rig.args.stop_budget = kBudget;
        std::string payload = "a";
        for (std::uint64_t i = 1; i < kRowsEach; ++i) payload += ";a";
        for (int i = 0; i < kMessages; ++i) rig.publish("spBv1.0/G1/NDATA/E1", payload);
        rig.stop->store(true);
        rig.producer_done->store(true, std::memory_order_release);
        std::atomic<std::uint64_t> rows_out{0};
        std::thread egress([&] {
            std::vector<ipc::EgressBatch> held;  // in flight: their slabs stay taken
            const auto start = std::chrono::steady_clock::now();
            for (;;) {
                const bool done = rig.consumer_done->load(std::memory_order_acquire);
                while (auto e = egress_pop(*rig.egress_out)) {
                    rows_out += static_cast<std::uint64_t>(e->batch->num_rows());
                    held.push_back(std::move(*e));
                }
                if (done) break;
                if (c.egress_frees_after.count() >= 0 &&
                    std::chrono::steady_clock::now() - start >= c.egress_frees_after)
                    held.clear();
                std::this_thread::yield();
            }
        });
        const std::uint64_t dropped_before = prom::MESSAGES_DROPPED_TOTAL.value();
        const auto start = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStderr();
        run_consumer(std::move(rig.args));
        const std::string log = ::testing::internal::GetCapturedStderr();
        const auto took = std::chrono::steady_clock::now() - start;
        egress.join();
        const auto& k = rig.stats->consumer;
        EXPECT_EQ(k.messages.load(), static_cast<std::uint64_t>(kMessages)) << c.name;
        EXPECT_EQ(k.dropped_messages.load(), c.dropped_messages) << c.name;
        EXPECT_EQ(k.lost_rows.load(), c.lost_rows) << c.name;
        EXPECT_EQ(k.lost_messages.load(), c.lost_messages) << c.name;
        // Every message the line gives up is in the process's drop counter, none twice.
        EXPECT_EQ(prom::MESSAGES_DROPPED_TOTAL.value() - dropped_before, c.dropped_messages + c.lost_messages)
            << c.name;
        if (c.line != nullptr) {
            EXPECT_NE(log.find(c.line), std::string::npos) << c.name << log;
        } else {
            EXPECT_EQ(log.find("consumer stopped"), std::string::npos) << c.name << log;
        }
        EXPECT_EQ(rows_out.load() + k.lost_rows.load() + k.dropped_messages.load() * kRowsEach,
                  kRowsEach * kMessages)
            << c.name;
        // One wait per message would take 24 budgets.
        EXPECT_LT(took, 4 * kBudget) << c.name;
    }
}

// Rows a full slab refuses are counted as lost rows of the lane, and their message as dropped, once.
TEST(FlushTick, RowsRefusedByAFullSlabAreCounted) {
    FlushRig f;  // 64 rows per slab
    const std::uint64_t dropped_before = prom::MESSAGES_DROPPED_TOTAL.value();
    std::string names = "a";
    for (int i = 1; i < 70; ++i) names += ";a";
    f.rows("spBv1.0/G1/NDATA/E1", names);  // taken without make_room: the slab refuses 6 rows
    f.rows("spBv1.0/STATE/h", "ONLINE");   // a STATE row goes to its own buffer
    flush_tick(f.st);
    EXPECT_EQ(f.st.rows, 65u);
    EXPECT_EQ(f.rig.stats->consumer.lost_rows.load(), 6u);
    EXPECT_EQ(f.rig.stats->consumer.lost_messages.load(), 1u);
    EXPECT_EQ(prom::MESSAGES_DROPPED_TOTAL.value() - dropped_before, 1u);
    // Both cuts made: no message waits to be lost with a slab.
    EXPECT_EQ(f.st.pending_messages, (std::array<std::uint64_t, kCategoryCount>{}));
}

// Messages that make no rows still count, and give their arena space back, once the lane falls idle.
TEST(RunConsumer, MessagesWithoutRowsCountedWhenIdle) {
    ConsumerRig rig;
    for (int i = 0; i < 3; ++i) rig.publish("spBv1.0/G1/NDATA/E1", "");  // no rows
    std::thread consumer([&] { run_consumer(std::move(rig.args)); });
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         rig.stats->consumer.messages.load() < 3 && std::chrono::steady_clock::now() < until;) {
        ManualClock::now += 1000;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(rig.stats->consumer.messages.load(), 3u);
    EXPECT_EQ(arena_stats(*rig.arena).in_flight, 0u);
    rig.stop->store(true);
    rig.producer_done->store(true, std::memory_order_release);
    consumer.join();
    EXPECT_TRUE(rig.drain().empty());
}

TEST(RunConsumer, StopAlreadySetRunsOneFinalFlush) {
    ConsumerRig rig;
    rig.stop->store(true);
    rig.producer_done->store(true);
    std::promise<std::string> ready;
    auto answer = ready.get_future();
    rig.args.ready.emplace(std::move(ready));
    run_consumer(std::move(rig.args));
    EXPECT_EQ(answer.get(), "");
    EXPECT_TRUE(rig.consumer_done->load());
    EXPECT_TRUE(rig.drain().empty());
}

}  // namespace
}  // namespace pelvaro::engine

namespace pelvaro::engine {
namespace {

arrow::RecordBatchPtr batch_of(const std::vector<sparkplug::MetricValue>& values) {
    auto made = buffers::new_category_buffer(64, "b1");
    EXPECT_TRUE(made.ok());
    buffers::HierarchyBuffer b = std::move(made).value();
    for (std::size_t i = 0; i < values.size(); ++i) {
        sparkplug::SparkplugMetric m;
        m.value = values[i];
        m.timestamp = 1000 + i;
        const std::string name = "m" + std::to_string(i);
        EXPECT_TRUE(buffers::append_metric_row(b, "t/x", m, name, 0, 0, 0));
    }
    auto cut = buffers::extract_batch(b);
    EXPECT_TRUE(cut.ok() && cut.value().has_value());
    return *cut.value();
}

TEST(SampleRows, EvenlySpacedRows) {
    struct Case {
        std::size_t rows;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {3, {"m0", "m1", "m2"}},
        {5, {"m0", "m1", "m2", "m3", "m4"}},
        {11, {"m0", "m2", "m4", "m6", "m8"}},
    };
    for (const auto& c : cases) {
        const auto batch = batch_of(std::vector<sparkplug::MetricValue>(c.rows, std::uint64_t{1}));
        const auto s = sample_rows(*batch, 42, 3, 5);
        ASSERT_EQ(s.size(), c.names.size()) << c.rows;
        for (std::size_t i = 0; i < s.size(); ++i) {
            EXPECT_EQ(s[i].metric_name, c.names[i]);
            EXPECT_EQ(s[i].topic, "t/x");
            EXPECT_EQ(s[i].snapshot_id, 42u);
            EXPECT_EQ(s[i].lane_id, 3u);
        }
        EXPECT_EQ(s[0].timestamp_ns, 1'000'000'000);
    }
}

TEST(SampleRows, ValueTexts) {
    const std::vector<sparkplug::MetricValue> values = {double{3.0},
                                                        double{-0.1},
                                                        double{1e21},
                                                        std::numeric_limits<double>::quiet_NaN(),
                                                        -std::numeric_limits<double>::infinity(),
                                                        std::string_view{"hello"},
                                                        true,
                                                        std::uint64_t{5},
                                                        std::uint32_t{7},
                                                        sparkplug::MetricBytes{}};
    const auto batch = batch_of(values);
    const auto s = sample_rows(*batch, 0, 0, values.size());
    const std::vector<std::string> want = {
        "3", "-0.1", "1000000000000000000000", "NaN", "-inf", "hello", "true", "5", "7", "null"};
    ASSERT_EQ(s.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(s[i].value, want[i]) << i;
}

}  // namespace
}  // namespace pelvaro::engine
