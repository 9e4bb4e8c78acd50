// Egress sink: health lines, the persistence endpoint only when enabled, and the Strovik outcome.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/strovik-sink/sink_process.hpp"
#include "pelvaro/ipc/sink.hpp"
#include "test_batches.hpp"

namespace pelvaro::ipc {
namespace {

using pelvaro::testing::closed_port;
using pelvaro::testing::first_arrivals;
using pelvaro::testing::id_batch;
using pelvaro::testing::id_schema;
using pelvaro::testing::SinkProcess;

// A sorted ds_data batch of the lane "plant" whose rows and snapshot id hold `id`.
EgressBatch data_batch(std::uint64_t id) {
    return EgressBatch{
        .namespace_ = "plant", .batch = id_batch(id), .snapshot_id = id, .sorted = true, .category = 2};
}

// Counts occurrences of `what`, resuming one character past each hit so that overlapping matches
// count: count("aaa", "aa") is 2. An empty `what` matches at every position, giving text.size() +
// 1.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each case records a run of identical failures, then two successes. One FAILING line opens every
// run, a "still FAILING" line follows per 200 consecutive failures (none at 199, one at 200, two
// at 400), and the first success writes one RECOVERED line that gives the run's length.
TEST(EndpointHealth, FailingStillFailingRecoveredLines) {
    struct Case {
        int failures;
        std::size_t failing, still;
        const char* last_still;  // text of the last still-FAILING line's count, if any
    };
    for (const Case c : {Case{1, 1, 0, nullptr}, Case{3, 1, 0, nullptr}, Case{199, 1, 0, nullptr},
                         Case{200, 1, 1, "200 consecutive failures, total_failures=200"},
                         Case{400, 1, 2, "400 consecutive failures, total_failures=400"}}) {
        EndpointHealth h{SocketAddress::loopback_v4(9), "Strovik"};
        // One error stands for every failure; its kind label io/conn-refused and its text appear
        // in the FAILING and RECOVERED lines.
        const IpcError e = IpcError::io(IoError::os(ECONNREFUSED));
        ::testing::internal::CaptureStderr();
        // A non-null error records a failure; every failure in the run reports snap 5 and 10 rows.
        for (int i = 0; i < c.failures; ++i) record_health(h, "plant", "ds_data", 5, 10, &e);
        // A null error records a success. This first one ends the run, and its snap 6 and 11 rows
        // are the values the RECOVERED line quotes.
        record_health(h, "plant", "ds_data", 6, 11, nullptr);
        record_health(h, "plant", "ds_data", 7, 12, nullptr);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(log,
                        "FAILING — kind=io/conn-refused table=ds_data snap=5 rows=10 err=I/O error: "
                        "Connection refused"),
                  c.failing)
            << log;
        // The leading "] " limits the match to still-FAILING lines.
        EXPECT_EQ(count(log, "] still FAILING — "), c.still) << log;
        if (c.last_still) {
            EXPECT_NE(log.find(c.last_still), std::string::npos) << log;
        }
        EXPECT_EQ(
            count(log,
                  "🟢 [Strovik @ 127.0.0.1:9] [ns=plant] RECOVERED after " + std::to_string(c.failures) +
                      " consecutive failures (last_kind=io/conn-refused) — table=ds_data snap=6 rows=11"),
            1u)
            << log;
        // Recovery resets only the consecutive count: total_failures keeps the whole run, and
        // successes counts both calls.
        EXPECT_EQ(h.consecutive_failures, 0u);
        EXPECT_EQ(h.total_failures, static_cast<std::uint64_t>(c.failures));
        EXPECT_EQ(h.successes, 2u);
    }
}

// With persistence disabled, its address text is never resolved, and the same text fails the build
// once persistence is enabled. A full connect, send and flush then leaves the persistence peer
// without a single frame.
TEST(EgressSink, PersistenceDisabledIsNeverResolvedNorConnected) {
    SinkProcess strovik;
    SinkProcess persistence;
    // Disabled: even a persistence text that cannot resolve builds.
    auto bad =
        build_egress_sink(strovik.endpoint(), "no-such-host.invalid:1", 1, false, 1, id_schema(), "plant");
    ASSERT_TRUE(bad) << bad.error().to_string();
    // The sink holds no persistence endpoint, so nothing later can connect one.
    EXPECT_FALSE(bad->persistence);
    EXPECT_FALSE(
        build_egress_sink(strovik.endpoint(), "no-such-host.invalid:1", 1, true, 1, id_schema(), "plant"));

    auto sink =
        build_egress_sink(strovik.endpoint(), persistence.endpoint(), 1, false, 1, id_schema(), "plant");
    ASSERT_TRUE(sink);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(connect_sinks(*sink));
    ASSERT_TRUE(send_to_sinks(*sink, data_batch(1)));
    ASSERT_TRUE(flush_pending_acks(*sink));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(strovik.batch_frames().size(), 1u);
    // frames() counts every frame, the handshake included, so an empty list means no connection
    // was made.
    EXPECT_TRUE(persistence.frames().empty());
    EXPECT_EQ(log.find("Persistence"), std::string::npos) << log;
}

TEST(EgressSink, BothEndpointsWhenEnabled) {
    SinkProcess strovik;
    SinkProcess persistence;
    auto sink =
        build_egress_sink(strovik.endpoint(), persistence.endpoint(), 1, true, 1, id_schema(), "plant");
    ASSERT_TRUE(sink);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(connect_sinks(*sink));
    ASSERT_TRUE(send_to_sinks(*sink, data_batch(1)));
    // The second batch is an alias correction without a snapshot id; both peers must still receive
    // it as a batch frame.
    ASSERT_TRUE(send_to_sinks(
        *sink,
        EgressBatch{.namespace_ = "plant", .batch = id_batch(2), .alias_correction = true, .category = 2}));
    ASSERT_TRUE(flush_pending_acks(*sink));
    // The persistence peer is fed from its own thread, so its frames are counted only after this
    // close, with its 10 s deadline.
    close_persistence(*sink, Clock::now() + Millis{10'000});  // it sends what it holds, then ends
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(strovik.batch_frames().size(), 2u);
    EXPECT_EQ(persistence.batch_frames().size(), 2u);
    // No batch was counted lost on the persistence side.
    EXPECT_EQ(sink->persistence->losses().batches.load(), 0u);
    EXPECT_EQ(persistence.frames().size(), 7u);  // with the handshake
    EXPECT_NE(log.find("✅ [Persistence @ " + persistence.endpoint() +
                       "] [Lane 1 | ns=plant] connected, schema "
                       "handshake OK"),
              std::string::npos)
        << log;
}

// A Strovik endpoint that refuses connections fails both the connect and the send, while the
// persistence endpoint still receives the batch and stays healthy.
TEST(EgressSink, StrovikFailureIsReportedEvenWhenPersistenceSucceeds) {
    SinkProcess persistence;
    // The test relies on this address refusing connections, which gives the io/conn-refused kind
    // checked below.
    const std::string down = "127.0.0.1:" + std::to_string(closed_port());
    auto sink = build_egress_sink(down, persistence.endpoint(), 1, true, 1, id_schema(), "plant");
    ASSERT_TRUE(sink);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(connect_sinks(*sink));
    // The send is still attempted, and r carries the Strovik failure.
    auto r = send_to_sinks(*sink, data_batch(1));
    close_persistence(*sink, Clock::now() + Millis{10'000});
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(error_kind_label(r.error()), std::string("io/conn-refused"));
    EXPECT_EQ(persistence.batch_frames().size(),
              1u);  // the initial failure left it unconnected until this send
    EXPECT_NE(log.find("❌ [Strovik @ " + down +
                       "] [Lane 1 | ns=plant] initial connect FAILED: kind=io/conn-refused"),
              std::string::npos)
        << log;
    // The initial connect only marked the endpoint unhealthy: the send failure counts, without a FAILING
    // line.
    EXPECT_EQ(log.find("FAILING"), std::string::npos) << log;
    EXPECT_EQ(sink->primary_health.consecutive_failures, 1u);
    // Strovik's failure leaves the persistence endpoint's health untouched.
    EXPECT_TRUE(sink->persistence->health().healthy);
}

}  // namespace
}  // namespace pelvaro::ipc

namespace pelvaro::ipc {
namespace {

// A refused persistence endpoint must not slow the Strovik path: 50 sends finish within a second,
// all reach Strovik, and each one counts as a lost persistence batch.
TEST(EgressSink, PersistenceDownNeverHoldsBackStrovik) {
    SinkProcess strovik;
    const std::string down = "127.0.0.1:" + std::to_string(closed_port());
    auto sink = build_egress_sink(strovik.endpoint(), down, 1, true, 1, id_schema(), "plant");
    ASSERT_TRUE(sink);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(connect_sinks(*sink));  // the persistence endpoint connects on its own thread
    const auto start = Clock::now();
    for (std::uint64_t i = 1; i <= 50; ++i) {
        ASSERT_TRUE(send_to_sinks(*sink, data_batch(i)));
    }
    const auto took = Clock::now() - start;
    // Waits for every Strovik acknowledgement so that all 50 frames have arrived before they are
    // counted.
    ASSERT_TRUE(drain_acks(sink->primary));
    close_persistence(*sink, Clock::now() + Millis{10'000});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(took, Millis{1000}) << log;
    EXPECT_EQ(strovik.batch_frames().size(), 50u);
    EXPECT_EQ(sink->persistence->losses().batches.load(), 50u);
    // id_batch defaults to one row, so rows lost equal batches lost.
    EXPECT_EQ(sink->persistence->losses().rows.load(), 50u);
    const EndpointHealth h = sink->persistence->health();
    // Each of the 50 lost batches adds to the run of failures, and the endpoint stays unhealthy.
    EXPECT_EQ(h.consecutive_failures, 50u);
    EXPECT_FALSE(h.healthy);
    // The refused connect is logged once, not once per batch.
    EXPECT_EQ(count(log, "❌ [Persistence @ " + down + "] [Lane 1 | ns=plant] initial connect FAILED"), 1u)
        << log;
    // Already marked unhealthy by the initial connect: the run of failures writes no second line.
    EXPECT_EQ(count(log, "[ns=plant] FAILING"), 0u) << log;
}

// A frozen persistence endpoint: the road's window and queue fill, later batches are counted lost at once,
// and after the thaw what the road held arrives. Every batch is either at the endpoint or counted lost, and
// while the endpoint is frozen the road holds none of the caller's batches (a lane's slabs), only copies.
TEST(PersistenceForwarder, FrozenEndpointCostsTheCallerNothingAndEveryBatchIsAccountedFor) {
    struct Case {
        const char* name;
        PersistenceLimits limits;
    };
    // Byte size of one test batch, used to set the byte bound at eight batches.
    const std::uint64_t one = arrow::copy_size(*id_batch(1));
    // Each case lets one bound trip first: four queued batches against a gigabyte, or room for a
    // thousand against eight batches' bytes.
    const Case cases[] = {
        {"queue bound", PersistenceLimits{.queue = 4, .held_bytes = 1ull << 30, .retry = Millis{2000}}},
        {"bytes bound", PersistenceLimits{.queue = 1000, .held_bytes = 8 * one, .retry = Millis{2000}}},
    };
    for (const Case& c : cases) {
        SinkProcess persistence;
        auto cfg = new_client_config(persistence.endpoint(), 1);
        ASSERT_TRUE(cfg);
        // Limits unacknowledged batches to four, so the frozen peer soon stops the road from
        // sending.
        cfg->max_pending_acks = 4;
        PersistenceForwarder road(
            IpcConnection(std::move(*cfg), "Persistence", "plant", id_schema(), 1),
            EndpointHealth{SocketAddress::loopback_v4(persistence.port()), "Persistence"}, c.limits);
        ::testing::internal::CaptureStderr();
        road.start(true);
        // Weak pointers show whether the road still keeps a caller's batch alive after offer
        // returns, because the lambda's own EgressBatch is gone by then.
        std::vector<std::weak_ptr<const arrow::RecordBatch>> offered;
        auto offer = [&](std::uint64_t i) {
            const EgressBatch b = data_batch(i);
            offered.push_back(b.batch);
            road.offer(b);
        };
        // Batch 1 is sent before the freeze, and its arrival is awaited for up to 10 s, so the
        // connection is up when the peer pauses.
        offer(1);
        const auto until = Clock::now() + Millis{10'000};
        while (persistence.batch_frames().empty() && Clock::now() < until)
            std::this_thread::sleep_for(Millis{10});
        persistence.pause();
        const auto start = Clock::now();
        // Offers 59 batches to the frozen peer; offer must not block, which the one-second bound
        // on `took` checks.
        for (std::uint64_t i = 2; i <= 60; ++i) offer(i);
        const auto took = Clock::now() - start;
        // Every batch is let go (sent, or dropped for want of room) while the persistence peer is paused.
        std::size_t still_held = 0;
        // Polls every 10 ms for up to 30 s until no offered batch is alive. Batches queued for the
        // frozen peer must be released too, so the road keeps copies and not the caller's batches.
        for (const auto freed_by = Clock::now() + Millis{30'000};; std::this_thread::sleep_for(Millis{10})) {
            still_held = 0;
            for (const auto& w : offered) still_held += w.expired() ? 0 : 1;
            if (still_held == 0 || Clock::now() > freed_by) break;
        }
        EXPECT_EQ(still_held, 0u) << c.name;
        // Resuming before close lets the batches the road held reach the peer within close's 10 s
        // deadline.
        persistence.resume();
        road.close(Clock::now() + Millis{10'000});
        const std::string log = ::testing::internal::GetCapturedStderr();
        const std::uint64_t lost = road.losses().batches.load();
        EXPECT_LT(took, Millis{1000}) << c.name;
        // The road has room for only a few batches, so most of the 59 offered while frozen are
        // lost.
        EXPECT_GT(lost, 40u) << c.name << log;
        // Every offer is either delivered or counted lost: arrivals plus losses equal all 60.
        EXPECT_EQ(first_arrivals(persistence).size() + lost, 60u) << c.name << log;
        EXPECT_EQ(road.losses().rows.load(), lost) << c.name;
        // Drops while frozen are reported as a FAILING line of kind queue-full, and the thaw as
        // RECOVERED.
        EXPECT_NE(
            log.find("🔴 [Persistence @ " + persistence.endpoint() + "] [ns=plant] FAILING — kind=queue-full"),
            std::string::npos)
            << c.name << log;
        EXPECT_NE(log.find("🟢 [Persistence @ " + persistence.endpoint() + "] [ns=plant] RECOVERED"),
                  std::string::npos)
            << c.name << log;
    }
}

}  // namespace
}  // namespace pelvaro::ipc
