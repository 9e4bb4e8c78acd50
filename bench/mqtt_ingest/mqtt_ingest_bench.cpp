// Ingest rate of one lane's mqtt worker (packets parsed, payloads copied into the arena, ring slots
// published, a consumer thread draining the ring) from a private mosquitto on loopback, against
// mosquitto_sub subscribed to the same stream in the same run: the broker's single-subscriber ceiling.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../lib-pelvaro/src/mqtt_receive.hpp"
#include "../../lib-subscriber/tests/support/mqtt_peers.hpp"
#include "pelvaro/engine/mqtt_worker.hpp"
#include "pelvaro/subscriber/mqtt_packets.hpp"

namespace {

using namespace pelvaro;
using Clock = std::chrono::steady_clock;

// received is added to by the consumer thread and polled by the benchmark thread; last is set by
// the consumer only once, when the total first reaches the expected count, so a default time_point
// means it never did.
struct Counting {
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> stop{false};
    Clock::time_point last{};
};

// A lane without its consumer's decoding: the consumer only takes the slots and releases them.
struct IngestLane {
    // Builds the ring and arena, fills the worker's arguments and starts the draining consumer
    // thread; with start_worker false no worker thread runs, and the caller drives the receive
    // path itself through args and published.
    IngestLane(std::uint16_t port, const std::string& topic, std::uint8_t qos, std::uint64_t expected,
               bool start_worker = true)
        : stop(std::make_shared<std::atomic<bool>>(false)) {
        // The ring's slot count is also passed to new_arena, so arena and ring are sized for the
        // same number of messages.
        constexpr std::uint64_t kRing = 65536;
        auto ends = engine::make_lane_ring(kRing);
        arena = std::move(*engine::new_arena(engine::kLaneArenaCapacity, kRing, engine::kLaneArenaSlack));
        subscriber::MqttConnectConfig c;
        c.host = "127.0.0.1";
        c.port = port;
        c.client_id = "bench-worker";
        c.topic = topic;
        c.qos = qos;
        args.settings = std::make_shared<engine::LaneMqttSettings>(c);
        args.reconnect_flag = std::make_shared<std::atomic<bool>>(false);
        args.stop_flag = stop;
        args.arena = arena;
        args.ring = std::make_unique<engine::RingProducer>(std::move(ends->producer));
        args.broker_label = "127.0.0.1";
        args.lane_label = "0";
        consumer = std::thread([this, ring = std::move(ends->consumer), expected]() mutable {
            // The consumer busy-polls, with spin_hint on an empty batch, until the shared stop
            // flag is set.
            while (!stop->load(std::memory_order_relaxed)) {
                const engine::RingBatch b = ring.poll();
                if (b.empty()) {
                    engine::spin_hint();
                    continue;
                }
                // Arena records before ring slots: a freed slot then always finds its arena record free.
                engine::arena_release(*arena, static_cast<std::uint64_t>(b.last));
                ring.release(b.last);
                // fetch_add returns the value before the add, so adding b.size() again gives the
                // new total: 399,900 already counted plus a batch of 200 gives 400,100, which
                // reaches an expected 400,000.
                const auto n = counted.received.fetch_add(static_cast<std::uint64_t>(b.size())) + b.size();
                if (n >= expected && counted.last == Clock::time_point{}) counted.last = Clock::now();
            }
        });
        // The worker shares stop through args.stop_flag, so the destructor's store reaches both
        // threads.
        if (start_worker) worker = std::thread([this] { engine::arena_mqtt_worker(args); });
    }
    // CPU seconds the worker thread has used so far.
    double worker_cpu_s() {
        // Reads the worker thread's CPU-time clock and returns 0 if either call fails.
        clockid_t cid;
        timespec ts{};
        if (pthread_getcpuclockid(worker.native_handle(), &cid) != 0 || clock_gettime(cid, &ts) != 0)
            return 0;
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    // Stop is set before the joins so both loops can end; the worker is joined only if it was
    // started, and the consumer is always joined.
    ~IngestLane() {
        stop->store(true);
        if (worker.joinable()) worker.join();
        consumer.join();
    }

    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<engine::LaneArena> arena;
    engine::MqttWorkerArgs args;
    Counting counted;
    // Per-lane published counter, passed to the hand-built Connection in BM_ReceivePath.
    prom::LanePublishedCounter published{"127.0.0.1", "0"};
    std::thread worker, consumer;
};

// MQTT 3.1.1 publisher over a raw socket; QoS 1 acknowledgements are read on a second thread.
bool publish_stream(std::uint16_t port, const std::string& topic, std::size_t size, int qos,
                    std::uint64_t n) {
    // Connects, sends CONNECT and waits for one packet in reply before publishing; any failure
    // there returns false.
    const int fd = mqtt_test::connect_loopback(port);
    if (fd < 0) return false;
    std::uint8_t buf[1024];
    const auto c = subscriber::build_connect(buf, "bench-publisher", std::nullopt, std::nullopt, 0, 4,
                                             subscriber::WillSettings{"bench/none", {}, 0, false});
    if (!mqtt_test::write_all(fd, buf, *c) || !mqtt_test::read_packet(fd)) return false;
    std::atomic<std::uint64_t> acked{0};
    std::thread acks;
    if (qos == 1) {
        // Counts every 4 received bytes as one acknowledgement, the size of an MQTT 3.1.1 PUBACK:
        // for n = 400,000 it stops after 1,600,000 bytes, or earlier if recv returns 0 or an
        // error.
        acks = std::thread([&] {
            std::vector<std::uint8_t> in(1 << 16);
            std::uint64_t bytes = 0;
            while (bytes / 4 < n) {
                const ssize_t r = ::recv(fd, in.data(), in.size(), 0);
                if (r <= 0) break;
                bytes += static_cast<std::uint64_t>(r);
            }
            acked = bytes / 4;
        });
    }
    // size must be at least 1 for payload[0]; the rest is a fixed byte pattern, 0x80 + i % 97.
    mqtt_test::Bytes payload(size);
    payload[0] = 0x08;  // binary, as a Sparkplug B payload starts: the converter leaves it alone
    for (std::size_t i = 1; i < size; ++i) payload[i] = static_cast<std::uint8_t>(0x80 + i % 97);
    mqtt_test::Bytes batch;
    std::uint64_t sent = 0;
    bool ok = true;
    // Writes 256 packets per write call; packet ids run 1 to 65535 and wrap (sent 65535 gives id
    // 1), so id 0 is never used.
    while (sent < n && ok) {
        batch.clear();
        for (int i = 0; i < 256 && sent < n; ++i, ++sent) {
            const auto p = mqtt_test::publish_packet(topic, payload, qos,
                                                     static_cast<std::uint16_t>(sent % 65535 + 1), false);
            batch.insert(batch.end(), p.begin(), p.end());
        }
        ok = mqtt_test::write_all(fd, batch);
    }
    // The ack thread is joined before the socket is closed so its recv never runs on a closed
    // descriptor; at QoS 0 no thread was started.
    if (acks.joinable()) acks.join();
    ::close(fd);
    return ok;
}

// Both benchmarks: small and 1 KiB payloads at QoS 0 and 1, one timed run each.
void payload_and_qos(benchmark::internal::Benchmark* b) {
    // Four payload/QoS pairs, each a single timed run whose time comes from SetIterationTime
    // rather than the wall clock of the loop.
    b->ArgNames({"payload", "qos"})
        ->Args({100, 0})
        ->Args({1024, 0})
        ->Args({100, 1})
        ->Args({1024, 1})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// Clamps received to sent, so a run that receives more than was sent reports 0 instead of wrapping
// the unsigned subtraction.
double lost(std::uint64_t sent, std::uint64_t received) {
    return static_cast<double>(sent - std::min(sent, received));
}

void BM_Ingest(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const int qos = static_cast<int>(state.range(1));
    // 400,000 messages for the 100-byte payload and 200,000 for the 1 KiB one.
    const std::uint64_t n = size <= 100 ? 400'000 : 200'000;
    // Unbounded queues so that the broker drops nothing for either subscriber.
    mqtt_test::Mosquitto broker(std::nullopt, "max_queued_messages 0\nmax_queued_bytes 0\n");
    if (!broker.running()) {
        state.SkipWithError("mosquitto did not start");
        return;
    }
    int run = 0;
    for (auto _ : state) {
        // Each iteration gets its own topic, for example bench/100/0/0, so no messages from an
        // earlier run reach this lane or subscriber.
        const std::string topic =
            "bench/" + std::to_string(size) + "/" + std::to_string(qos) + "/" + std::to_string(run++);
        IngestLane lane(broker.port(), topic, static_cast<std::uint8_t>(qos), n);
        // mosquitto_sub exits after n messages (-C) or after 120 seconds (-W), with its output
        // discarded; its exit marks the broker-side finish time.
        const pid_t sub =
            mqtt_test::spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                              topic, "-q", std::to_string(qos), "-C", std::to_string(n), "-W", "120"},
                             "/dev/null");
        // A fixed wait before publishing, so both subscriptions exist before the first message is
        // sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // both have subscribed
        // CPU time is sampled before the publisher starts, so cpu1 - cpu0 covers only the stream.
        const double cpu0 = lane.worker_cpu_s();
        const auto t0 = Clock::now();
        std::thread publisher([&] { publish_stream(broker.port(), topic, size, qos, n); });
        int status = 0;
        ::waitpid(sub, &status, 0);
        const auto t_sub = Clock::now();
        // Waits until the lane has counted n messages or 120 seconds have passed since t0.
        while (lane.counted.received.load() < n && Clock::now() - t0 < std::chrono::seconds(120)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double cpu1 = lane.worker_cpu_s();
        publisher.join();
        // If the lane never reached n, the current time is used, so worker_s then includes the
        // full wait.
        const auto t_worker = lane.counted.last == Clock::time_point{} ? Clock::now() : lane.counted.last;
        const double worker_s = std::chrono::duration<double>(t_worker - t0).count();
        const double sub_s = std::chrono::duration<double>(t_sub - t0).count();
        // The reported iteration time is the worker's, not the subscriber's.
        state.SetIterationTime(worker_s);
        const bool sub_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        state.counters["worker_msgs_per_s"] = static_cast<double>(lane.counted.received.load()) / worker_s;
        state.counters["mosquitto_sub_msgs_per_s"] = sub_ok ? static_cast<double>(n) / sub_s : 0.0;
        // sub_s / worker_s, so above 1 means the worker finished first: the subscriber at 2.0 s
        // and the worker at 1.6 s give 1.25.
        state.counters["ratio"] = sub_ok ? sub_s / worker_s : 0.0;
        // Share of one core the worker used while the stream ran (it spins when idle, so this is an upper
        // bound).
        state.counters["worker_cpu"] = (cpu1 - cpu0) / worker_s;
        state.counters["lost"] = lost(n, lane.counted.received.load());
    }
}

BENCHMARK(BM_Ingest)->Apply(payload_and_qos);

// The worker's own ceiling: the receive path fed from a Unix socket pair by a writer thread, no broker.
void BM_ReceivePath(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const int qos = static_cast<int>(state.range(1));
    // The writer sends whole 256-packet batches until at least n are sent: 3,907 writes, or
    // 1,000,192 packets, so received can exceed n.
    const std::uint64_t n = 1'000'000;
    mqtt_test::Bytes payload(size);
    payload[0] = 0x08;
    for (std::size_t i = 1; i < size; ++i) payload[i] = static_cast<std::uint8_t>(0x80 + i % 97);
    mqtt_test::Bytes batch;
    // One batch of 256 packets built once, topics cycling over 8 and packet ids 1 to 256.
    for (int i = 0; i < 256; ++i) {
        const auto p = mqtt_test::publish_packet("plant/line1/cell/" + std::to_string(i % 8), payload, qos,
                                                 static_cast<std::uint16_t>(i + 1), true);
        batch.insert(batch.end(), p.begin(), p.end());
    }
    for (auto _ : state) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("socketpair");
            return;
        }
        // Asks for 4 MiB socket buffers on both ends; the results are not checked.
        const int big = 4 << 20;
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        // The dropped-messages counter is global, so this run's count is the difference from this
        // snapshot.
        const std::uint64_t dropped0 = prom::MESSAGES_DROPPED_TOTAL.value();
        // No worker thread here: the Connection below runs the receive path on the benchmark
        // thread, using the lane's args and published counter.
        IngestLane lane(0, "", 0, n, false);
        std::thread writer([&] {
            // Drains whatever the receive side writes back; recv returns 0 only once the other end
            // is shut or closed, so the writer thread cannot finish before then.
            std::thread acks([&] {
                std::vector<std::uint8_t> sink(1 << 16);
                while (::recv(fds[1], sink.data(), sink.size(), 0) > 0) {
                }
            });
            for (std::uint64_t sent = 0; sent < n; sent += 256) mqtt_test::write_all(fds[1], batch);
            ::shutdown(fds[1], SHUT_WR);
            acks.join();
        });
        const auto t0 = Clock::now();
        {
            std::vector<std::uint8_t> buf(engine::mqtt_receive::kMinReceiveBuffer);
            // The handshake is built by hand, because no CONNECT or CONNACK passes over this
            // socket pair.
            subscriber::MqttHandshake hs;
            hs.mqtt5 = true;
            hs.limits.keepalive_s = 0;
            engine::mqtt_receive::Connection conn(lane.args, lane.published, buf,
                                                  subscriber::MqttStream(fds[0], nullptr), std::move(hs));
            // run() blocks this thread until the stream ends; an error is only printed, and the
            // run is still timed.
            const auto end = conn.run();
            if (end.error) std::fprintf(stderr, "receive path ended: %s\n", end.error->display().c_str());
        }
        // After run() returns, waits up to 60 seconds for the consumer to drain to n, so secs
        // covers both receiving and draining.
        while (lane.counted.received.load() < n && Clock::now() - t0 < std::chrono::seconds(60)) {
            std::this_thread::yield();
        }
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        writer.join();
        ::close(fds[1]);
        state.SetIterationTime(secs);
        state.counters["arena_refused"] =
            static_cast<double>(prom::MESSAGES_DROPPED_TOTAL.value() - dropped0);
        state.counters["msgs_per_s"] = static_cast<double>(lane.counted.received.load()) / secs;
        state.counters["lost"] = lost(n, lane.counted.received.load());
    }
}

BENCHMARK(BM_ReceivePath)->Apply(payload_and_qos);

}  // namespace

BENCHMARK_MAIN();
