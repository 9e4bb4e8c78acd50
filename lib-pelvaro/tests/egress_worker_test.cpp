// The egress thread against the real receiver (tools/strovik-sink) on loopback.
#include "pelvaro/engine/egress_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../lib-ipc/tests/test_batches.hpp"
#include "../../tools/strovik-sink/sink_process.hpp"
#include "pelvaro/prometheus/metrics.hpp"

namespace pelvaro::engine {
namespace {

using namespace pelvaro::testing;  // the receiver process and its id batches
using namespace std::chrono_literals;

// Pairs the producer end of a lane's egress queue with the worker arguments, whose queue field
// holds the consumer end. Tests push through the producer and hand the arguments to
// run_egress_worker, often by move, so they copy the stop, consumer_done and stats pointers out
// first.
struct Lane {
    EgressProducer producer;
    EgressArgs args;
};

// Builds lane 3 for namespace "plant" with persistence disabled, which is where the "Lane 3
// [plant]" prefix in the expected log lines comes from. The queue holds 64 entries unless a test
// asks for more.
Lane make_lane(const std::string& strovik, std::uint64_t capacity = 64) {
    auto ends = make_egress_channel(capacity);
    EXPECT_TRUE(ends);
    EgressArgs args{.lane = 3,
                    .placement = {},
                    .strovik_endpoint = strovik,
                    .persistence_endpoint = "127.0.0.1:1",
                    .namespace_ = "plant",
                    .schema = id_schema(),
                    .persistence_enabled = false,
                    .frame_flag = 1,
                    .queue = std::move(ends->consumer),
                    .stop = std::make_shared<std::atomic<bool>>(false),
                    .consumer_done = std::make_shared<std::atomic<bool>>(false),
                    .stats = std::make_shared<LaneStats>(),
                    .timing = {}};
    // Pinning is switched off after the designated initializers, which left placement at its
    // defaults.
    args.placement.pin = false;
    return Lane{std::move(ends->producer), std::move(args)};
}

// Each entry carries an id batch whose snapshot_id is the id, with 2 rows by default. So 7 sent
// batches give 14 rows, and 3 dropped ones give "3 batches (6 rows)".
ipc::EgressBatch entry(std::uint64_t id, std::string ns = "plant", std::int64_t rows = 2) {
    ipc::EgressBatch e;
    e.namespace_ = std::move(ns);
    e.batch = id_batch(id, rows);
    e.snapshot_id = id;
    e.category = 2;
    e.sorted = true;
    return e;
}

// The stop flag alone does not end the worker. It sends what is queued and keeps draining until
// consumer_done is set, so batches pushed after stop still go out.
TEST(EgressWorker, StopSendsWhatIsQueuedAndTheFinalFlush) {
    SinkProcess sink;
    auto lane = make_lane(sink.endpoint());
    for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(egress_push(lane.producer, entry(i)));
    auto stop = lane.args.stop;
    auto done = lane.args.consumer_done;
    auto stats = lane.args.stats;
    // Stop is set before the thread exists, so the worker sees it from its first look.
    stop->store(true);
    ::testing::internal::CaptureStderr();
    // The arguments are moved into the thread, which is why stop, done and stats were copied out
    // above.
    std::thread worker(run_egress_worker, std::move(lane.args));
    // The consumer's final flush, queued after the stop flag was set and once the worker has sent what it
    // found queued.
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         stats->egress.sent_batches.load() < 5 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    // These two arrive only after the first five were sent, which stands in for the consumer's
    // final flush.
    ASSERT_TRUE(egress_push(lane.producer, entry(6)));
    ASSERT_TRUE(egress_push(lane.producer, entry(7)));
    // The release store orders the two pushes above before the flag.
    done->store(true, std::memory_order_release);
    worker.join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Ids 1 to 7 must arrive in queue order, counting each id's first arrival.
    EXPECT_EQ(first_arrivals(sink), id_range(1, 7)) << log;
    EXPECT_EQ(stats->egress.sent_batches.load(), 7u);
    // 7 batches times 2 rows each.
    EXPECT_EQ(stats->egress.sent_rows.load(), 14u);
    EXPECT_EQ(stats->egress.send_errors.load(), 0u);
    EXPECT_NE(log.find("Lane 3 [plant] egress worker started"), std::string::npos) << log;
    EXPECT_NE(log.find("Lane 3 [plant] egress worker shutting down"), std::string::npos) << log;
    // No "undelivered" report means nothing was left in the queue at shutdown.
    EXPECT_EQ(log.find("undelivered"), std::string::npos) << log;
}

// The sink dies at push 80 and a new one takes the same port and output directory at push 180.
// Every id from 1 to 300 must still reach it in order, so batches queued or unacknowledged while
// the sink is down are held and sent again.
TEST(EgressWorker, SinkKilledAndRestartedLosesNoBatch) {
    SinkProcess first;
    // A depth of 1024 keeps the 300 pushes from ever finding the queue full.
    auto lane = make_lane(first.endpoint(), 1024);
    auto stop = lane.args.stop;
    auto done = lane.args.consumer_done;
    ::testing::internal::CaptureStderr();
    std::thread worker(run_egress_worker, std::move(lane.args));
    std::unique_ptr<SinkProcess> second;
    const std::uint64_t n = 300;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 1; i <= n; ++i) {
        ASSERT_TRUE(egress_push(lane.producer, entry(i)));
        // Sleeping until an absolute time keeps push i at about i × 10 ms from the start, so slow
        // pushes do not stretch the schedule. The kill lands near 0.8 s and the restart near 1.8
        // s.
        std::this_thread::sleep_until(start + i * 10ms);
        if (i == 80) first.kill();
        if (i == 180)
            second = std::make_unique<SinkProcess>(std::vector<std::string>{}, first.port(), first.out_dir());
    }
    // Stop and done are set together right after the last push, so the worker's shutdown path must
    // still deliver the tail.
    stop->store(true);
    done->store(true, std::memory_order_release);
    worker.join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first_arrivals(*second), id_range(1, n)) << log;
    EXPECT_EQ(log.find("undelivered"), std::string::npos) << log;
}

// Stop and done are already set, so run_egress_worker runs on the test thread and returns once the
// queue is drained.
TEST(EgressWorker, NamespaceChangeReplacesTheSinkAndKeepsOrder) {
    SinkProcess sink;
    auto lane = make_lane(sink.endpoint());
    for (std::uint64_t i = 1; i <= 2; ++i) ASSERT_TRUE(egress_push(lane.producer, entry(i, "plant")));
    for (std::uint64_t i = 3; i <= 4; ++i) ASSERT_TRUE(egress_push(lane.producer, entry(i, "site")));
    lane.args.stop->store(true);
    lane.args.consumer_done->store(true);
    ::testing::internal::CaptureStderr();
    run_egress_worker(std::move(lane.args));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first_arrivals(sink), id_range(1, 4)) << log;
    const std::string changed = "Lane 3: namespace changed 'plant' → 'site', re-registering with Strovik";
    EXPECT_NE(log.find(changed), std::string::npos) << log;
    // find equal to rfind means the change is logged exactly once, at the plant-to-site boundary,
    // not once per batch.
    EXPECT_EQ(log.find(changed), log.rfind(changed)) << log;
    // The shutdown line still names the namespace from the arguments, not the last one sent.
    EXPECT_NE(log.find("Lane 3 [plant] egress worker shutting down"), std::string::npos) << log;
    // Each frame keeps its own entry's namespace: ids 1 and 2 "plant", ids 3 and 4 "site".
    for (auto& f : sink.batch_frames()) {
        const auto id = f["snapshot_id"].get<std::uint64_t>();
        EXPECT_EQ(f["namespace"], id <= 2 ? "plant" : "site");
    }
}

// A 256-byte namespace is over the 255-byte limit, so batch 1 cannot be sent. It is counted as an
// error and dropped, and batch 2 behind it is still delivered.
TEST(EgressWorker, UnsendableBatchIsDroppedAndCounted) {
    SinkProcess sink;
    auto lane = make_lane(sink.endpoint());
    ASSERT_TRUE(egress_push(lane.producer, entry(1, std::string(256, 'n'))));
    ASSERT_TRUE(egress_push(lane.producer, entry(2)));
    auto stats = lane.args.stats;
    lane.args.stop->store(true);
    lane.args.consumer_done->store(true);
    ::testing::internal::CaptureStderr();
    run_egress_worker(std::move(lane.args));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first_arrivals(sink), id_range(2, 2)) << log;
    EXPECT_EQ(stats->egress.sent_batches.load(), 1u);
    EXPECT_GE(stats->egress.send_errors.load(), 1u);
    EXPECT_NE(log.find("namespace/table_name exceed 255 bytes"), std::string::npos) << log;
}

TEST(EgressWorker, UnreachableServerAtStopIsBoundedAndReported) {
    struct Case {
        std::string endpoint;
        std::string start_line;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + std::to_string(pelvaro::testing::closed_port()),
         "Lane 3: Failed to connect IPC client: I/O error: Connection refused"},
        {"no-such-host.invalid:1", "Lane 3: Failed to create IPC client: I/O error: "},
    };
    for (const auto& c : cases) {
        auto lane = make_lane(c.endpoint);
        lane.args.timing.stop_budget = 500ms;
        for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(egress_push(lane.producer, entry(i)));
        lane.args.stop->store(true);
        lane.args.consumer_done->store(true);
        auto stats = lane.args.stats;
        // The Prometheus counter is process-wide, so only its change across this run is checked.
        const std::uint64_t dropped_before = prom::batches_dropped();
        ::testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        run_egress_worker(std::move(lane.args));
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_LT(took, 3s) << log;
        EXPECT_NE(log.find(c.start_line), std::string::npos) << log;
        EXPECT_NE(log.find("Lane 3 [plant] egress worker started"), std::string::npos) << log;
        EXPECT_NE(log.find("Lane 3 [plant] egress stopped with 3 batches (6 rows) undelivered; dropped"),
                  std::string::npos)
            << log;
        EXPECT_EQ(stats->egress.dropped_batches.load(), 3u) << log;
        EXPECT_EQ(prom::batches_dropped() - dropped_before, 3u) << log;
        EXPECT_EQ(stats->egress.dropped_rows.load(), 6u) << log;
        // Batches abandoned at the stop count as dropped, not as send errors.
        EXPECT_EQ(stats->egress.send_errors.load(), 0u) << log;  // given up at the stop, not failed
    }
}

// errors counts batches that failed for good; attempts made again count as retries.
TEST(EgressWorker, RetriesAreNotErrors) {
    struct Case {
        const char* name;
        // No sink listens at first; one is started on that port once two retries have been
        // counted.
        bool server_comes_late;  // down at first, up on the same port after a while
        std::string ns;
        std::uint64_t sent, errors, lost_rows;
        std::uint64_t dropped;  // batches given up, here and in pelvaro_batches_dropped_total
        bool retried;
    };
    // Late server: one batch sent, nothing lost, retries seen. Oversized namespace: 1 error, 1
    // batch and its 2 rows dropped, and no retry, since resending cannot help.
    const Case cases[] = {
        {"retried, then delivered", true, "plant", 1, 0, 0, 0, true},
        {"failed for good", false, std::string(256, 'n'), 0, 1, 2, 1, false},
    };
    for (const Case& c : cases) {
        // closed_port supplies a port with nothing listening. The failing case starts its sink
        // there at once, so only the namespace stops the send.
        const std::uint16_t port = pelvaro::testing::closed_port();
        std::unique_ptr<SinkProcess> sink;
        if (!c.server_comes_late) sink = std::make_unique<SinkProcess>(std::vector<std::string>{}, port);
        auto lane = make_lane("127.0.0.1:" + std::to_string(port));
        // A short backoff lets two retries pass within a fraction of a second.
        lane.args.timing.retry_initial = 20ms;
        lane.args.timing.retry_max = 100ms;
        auto stats = lane.args.stats;
        auto stop = lane.args.stop;
        auto done = lane.args.consumer_done;
        ASSERT_TRUE(egress_push(lane.producer, entry(1, c.ns)));
        const std::uint64_t dropped_before = prom::batches_dropped();
        ::testing::internal::CaptureStderr();
        std::thread worker(run_egress_worker, std::move(lane.args));
        if (c.server_comes_late) {
            while (stats->egress.send_retries.load() < 2) std::this_thread::sleep_for(10ms);
            sink = std::make_unique<SinkProcess>(std::vector<std::string>{}, port);
        }
        const auto until = std::chrono::steady_clock::now() + 30s;
        // Waits up to 30 s for the single batch to be either sent or failed for good, before
        // stopping the worker.
        while (stats->egress.sent_batches.load() + stats->egress.send_errors.load() == 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        stop->store(true);
        done->store(true, std::memory_order_release);
        worker.join();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(stats->egress.sent_batches.load(), c.sent) << c.name << log;
        EXPECT_EQ(stats->egress.send_errors.load(), c.errors) << c.name << log;
        EXPECT_EQ(stats->egress.dropped_rows.load(), c.lost_rows) << c.name << log;
        EXPECT_EQ(stats->egress.dropped_batches.load(), c.dropped) << c.name << log;
        EXPECT_EQ(prom::batches_dropped() - dropped_before, c.dropped) << c.name << log;
        EXPECT_EQ(stats->egress.send_retries.load() > 0, c.retried) << c.name << log;
    }
}

}  // namespace
}  // namespace pelvaro::engine

namespace pelvaro::engine {
namespace {

// The sink closes the connection after 2, leaving batch 2 unacknowledged. The queue is then empty,
// so the worker must reconnect and resend on its own while idle.
TEST(EgressWorker, IdleLaneResendsWhatABrokenConnectionHeld) {
    SinkProcess sink({"--close-after", "2"});
    auto lane = make_lane(sink.endpoint());
    auto stop = lane.args.stop;
    auto done = lane.args.consumer_done;
    ASSERT_TRUE(egress_push(lane.producer, entry(1)));
    ASSERT_TRUE(egress_push(lane.producer, entry(2)));
    ::testing::internal::CaptureStderr();
    std::thread worker(run_egress_worker, std::move(lane.args));
    // Batch 2 is never acknowledged on the first connection; no further batch comes to carry the resend.
    std::vector<std::uint64_t> arrived;
    // Polls every 50 ms for up to 30 s until both ids have arrived.
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         arrived != id_range(1, 2) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        arrived = first_arrivals(sink);
    }
    stop->store(true);
    done->store(true, std::memory_order_release);
    worker.join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(arrived, id_range(1, 2)) << log;
}

}  // namespace
}  // namespace pelvaro::engine

namespace pelvaro::engine {
namespace {

// Batches the server refuses are losses: out of the sent counts, in errors and dropped, in the Prometheus
// drop counter, and not sent again. Whether the refusal is read by a later send or by the drain.
TEST(EgressWorker, RejectedBatchesAreCountedLossesNotSent) {
    struct Case {
        const char* name;
        std::vector<std::string> sink_options;
        std::uint64_t batches;  // queued, 2 rows each
        std::uint64_t rejected;
    };
    // "--reject" options name the ids the sink refuses, some with a reason text. In the first
    // case, 2 of the 6 are refused and 4 are sent: 8 rows sent, 4 rows dropped.
    const Case cases[] = {
        {"refusals read by the drain", {"--reject", "2:disk full", "--reject", "5:disk full"}, 6, 2},
        {"every batch refused", {"--reject", "1", "--reject", "2", "--reject", "3"}, 3, 3},
    };
    for (const Case& c : cases) {
        SinkProcess sink(c.sink_options);
        auto lane = make_lane(sink.endpoint());
        auto stop = lane.args.stop;
        auto done = lane.args.consumer_done;
        auto stats = lane.args.stats;
        const std::uint64_t dropped_before = prom::batches_dropped();
        for (std::uint64_t i = 1; i <= c.batches; ++i) ASSERT_TRUE(egress_push(lane.producer, entry(i)));
        ::testing::internal::CaptureStderr();
        std::thread worker(run_egress_worker, std::move(lane.args));
        const auto until = std::chrono::steady_clock::now() + 30s;
        // Waits for every refusal to be counted as dropped before stopping, whether a later send
        // or the final drain read it.
        while (stats->egress.dropped_batches.load() < c.rejected && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        stop->store(true);
        done->store(true, std::memory_order_release);
        worker.join();
        const std::string log = ::testing::internal::GetCapturedStderr();
        const std::uint64_t sent = c.batches - c.rejected;
        // The sink saw exactly one frame per queued batch, so no refused batch was sent again.
        EXPECT_EQ(sink.batch_frames().size(), c.batches) << c.name << log;  // none sent again
        EXPECT_EQ(stats->egress.sent_batches.load(), sent) << c.name << log;
        EXPECT_EQ(stats->egress.sent_rows.load(), 2 * sent) << c.name;
        EXPECT_EQ(stats->egress.send_errors.load(), c.rejected) << c.name;
        EXPECT_EQ(stats->egress.dropped_batches.load(), c.rejected) << c.name;
        EXPECT_EQ(stats->egress.dropped_rows.load(), 2 * c.rejected) << c.name;
        // A refusal is final: it is never retried.
        EXPECT_EQ(stats->egress.send_retries.load(), 0u) << c.name << log;
        EXPECT_EQ(prom::batches_dropped() - dropped_before, c.rejected) << c.name;
        EXPECT_EQ(log.find("undelivered"), std::string::npos) << c.name << log;
    }
}

}  // namespace
}  // namespace pelvaro::engine
