// One lane between a feeding peer and tools/strovik-sink: the peer plays the broker (handshake, then
// pre-encoded QoS 1 PUBLISH packets of one Sparkplug B NDATA message, 10 metrics by alias, after the node's
// NBIRTH), writing as fast as the socket takes them or at a fixed rate, for 10 s. The broker is never the
// limit: what holds the stream back is the lane. Reported per run: messages per second from the first packet
// to the last row acknowledged by the sink, the offered rate, `dropped` (pelvaro_messages_dropped_total
// during the run) and `lost` (dropped plus messages whose rows the sink never logged; 0 is the target).
// BM_DecoderAlone decodes the same message into a category buffer on one thread: the consumer's ceiling.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../lib-subscriber/tests/support/mqtt_peers.hpp"
#include "../../tools/strovik-sink/sink_process.hpp"
#include "../support/sparkplug_payloads.hpp"
#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/conf/lanes.hpp"
#include "pelvaro/engine/pipeline.hpp"
#include "pelvaro/prometheus/metrics.hpp"
#include "pelvaro/sparkplug/wire.hpp"
#include "pelvaro/subscriber/decode.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"

namespace {

using namespace pelvaro;
using Clock = std::chrono::steady_clock;
using mqtt_test::Bytes;

constexpr std::string_view kDataTopic = "spBv1.0/bench/NDATA/E1";
constexpr std::string_view kBirthTopic = "spBv1.0/bench/NBIRTH/E1";
constexpr int kMetrics = 10;
constexpr auto kFeedFor = std::chrono::seconds(10);

Bytes sparkplug(bool birth) {
    return bench::float64_metrics(0, kMetrics, [birth](int i, sparkplug::Payload::Metric& m) {
        if (birth) m.name = "Line1/Cell/Metric" + std::to_string(i);
        m.alias = static_cast<std::uint64_t>(i + 1);
    });
}

// An MQTT 5 PUBLISH at QoS 1, or at QoS 0 (no packet id) when `id` is 0 (the lane connects with MQTT 5:
// an empty property block follows the id).
void put_publish(Bytes& out, std::string_view topic, const Bytes& payload, std::uint16_t id) {
    const std::size_t id_len = id != 0 ? 2 : 0;
    out.push_back(id != 0 ? 0x32 : 0x30);
    mqtt_test::put_len(out, 2 + topic.size() + id_len + 1 + payload.size());
    out.push_back(static_cast<std::uint8_t>(topic.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(topic.size()));
    out.insert(out.end(), topic.begin(), topic.end());
    if (id != 0) {
        out.push_back(static_cast<std::uint8_t>(id >> 8));
        out.push_back(static_cast<std::uint8_t>(id));
    }
    out.push_back(0);
    out.insert(out.end(), payload.begin(), payload.end());
}

// The broker's side of one lane connection.
class FeedingPeer {
  public:
    explicit FeedingPeer(int qos = 1)
        : listen_fd_(mqtt_test::listen_loopback()), port_(mqtt_test::local_port(listen_fd_)) {
        const Bytes data = sparkplug(false);
        // 65,535 packets with their own ids (at QoS 1), written again and again.
        for (std::uint32_t id = 1; id <= 65535; ++id)
            put_publish(stream_, kDataTopic, data, qos == 0 ? 0 : static_cast<std::uint16_t>(id));
        packet_len_ = stream_.size() / 65535;
    }
    ~FeedingPeer() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
        ::close(listen_fd_);
    }
    std::uint16_t port() const { return port_; }

    // Accepts the lane and answers its handshake; then counts its acknowledgements.
    bool accept() {
        // The lane tries TLS first: its ClientHello is turned away by closing, as a plain broker does.
        for (;;) {
            pollfd pf{listen_fd_, POLLIN, 0};
            if (::poll(&pf, 1, 30'000) <= 0) return false;
            fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd_ < 0) return false;
            std::uint8_t first = 0;
            pollfd cf{fd_, POLLIN, 0};
            if (::poll(&cf, 1, 5000) > 0 && ::recv(fd_, &first, 1, MSG_PEEK) == 1 && first != 0x16) break;
            ::close(fd_);
            fd_ = -1;
        }
        if (!mqtt_test::read_packet(fd_)) return false;  // CONNECT
        if (!mqtt_test::write_all(fd_, Bytes{0x20, 0x03, 0x00, 0x00, 0x00})) return false;
        if (!mqtt_test::read_packet(fd_) || !mqtt_test::read_packet(fd_))
            return false;  // STATE birth, SUBSCRIBE
        if (!mqtt_test::write_all(fd_, Bytes{0x90, 0x04, 0x00, 0x01, 0x00, 0x01})) return false;
        Bytes birth;
        put_publish(birth, kBirthTopic, sparkplug(true), 1);
        if (!mqtt_test::write_all(fd_, birth)) return false;
        reader_ = std::thread([this] { read_acks(); });
        return true;
    }

    // Writes `feed_for` worth of messages, `rate` per second (0: as fast as the socket takes them, in
    // 64 KiB writes). Returns how many.
    std::uint64_t feed(std::uint64_t rate, Clock::duration feed_for) {
        const auto t0 = Clock::now();
        const std::size_t per_write = std::max<std::size_t>(1, 65536 / packet_len_);
        std::uint64_t sent = 0;
        std::size_t at = 0;  // packet index in the stream
        while (Clock::now() - t0 < feed_for) {
            std::size_t n = per_write;
            if (rate != 0) {
                const double due =
                    std::chrono::duration<double>(Clock::now() - t0).count() * static_cast<double>(rate);
                if (static_cast<double>(sent) >= due) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    continue;
                }
                n = std::min<std::size_t>(n, static_cast<std::size_t>(due - static_cast<double>(sent)) + 1);
            }
            n = std::min(n, 65535 - at);
            if (!mqtt_test::write_all(fd_, stream_.data() + at * packet_len_, n * packet_len_)) break;
            sent += n;
            at = (at + n) % 65535;
        }
        return sent;
    }

    std::uint64_t acks() const { return acks_.load(std::memory_order_relaxed); }

  private:
    void read_acks() {
        std::uint8_t buf[65536];
        std::size_t have = 0;
        while (!stop_) {
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, 50) <= 0) continue;
            const ssize_t r = ::recv(fd_, buf + have, sizeof buf - have, 0);
            if (r <= 0) return;
            have += static_cast<std::size_t>(r);
            std::size_t pos = 0;
            // PUBACK and PINGREQ are two-byte-length packets; nothing longer comes after the handshake.
            while (have - pos >= 2 && have - pos >= 2u + buf[pos + 1]) {
                if ((buf[pos] >> 4) == 4) acks_.fetch_add(1, std::memory_order_relaxed);
                pos += 2u + buf[pos + 1];
            }
            std::memmove(buf, buf + pos, have - pos);
            have -= pos;
        }
    }

    int listen_fd_;
    std::uint16_t port_;
    int fd_ = -1;
    Bytes stream_;
    std::size_t packet_len_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> acks_{0};
    std::thread reader_;
};

// Rows of the batch frames the sink accepted (it logs each frame as it answers it).
std::uint64_t sink_rows(const std::string& dir) {
    std::ifstream in(dir + "/frames.jsonl");
    std::uint64_t rows = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"batch_frame\":0,") != std::string::npos) continue;
        if (line.find("\"accepted\":true") == std::string::npos) continue;
        const auto at = line.find("\"num_rows\":");
        if (at != std::string::npos) rows += std::stoull(line.substr(at + 11));
    }
    return rows;
}

std::uint64_t lane_sent_rows(const engine::Pipeline& p) {
    std::uint64_t rows = 0;
    for (const auto& s : engine::lane_statuses(p)) rows += s.sent_rows;
    return rows;
}

// One bench lane on the feeding peer's port.
conf::LaneConfig bench_lane(const FeedingPeer& peer, const char* client_id, int qos) {
    conf::LaneConfig lane;
    lane.namespace_ = "bench";
    lane.key_prefix = "local";
    lane.host = "127.0.0.1";
    lane.port = peer.port();
    lane.client_id = client_id;
    lane.topic = "spBv1.0/bench/#";
    lane.qos = qos;
    return lane;
}

// The plan of one bench lane against `sink` as the Strovik server; without `persistence` the persistence
// endpoint stays disabled.
engine::RuntimePlan bench_plan(const pelvaro::testing::SinkProcess& sink, const conf::LaneConfig& lane,
                               bool cpu_pin, const pelvaro::testing::SinkProcess* persistence = nullptr) {
    engine::RuntimePlan plan;
    plan.strovik_endpoint = sink.endpoint();
    plan.persistence_enabled = persistence != nullptr;
    plan.persistence_endpoint = persistence ? persistence->endpoint() : "127.0.0.1:50053";
    plan.lanes = std::move(conf::expand_lanes({lane})).value();
    plan.process_id = 1;
    plan.threading.cpu_pin = cpu_pin;
    return plan;
}

// Starts the pipeline while the peer answers the lane's connect, then waits for the BIRTH's rows, so that
// what is counted afterwards is the DATA rows alone. Returns those BIRTH rows, or nothing after marking the
// benchmark skipped (the pipeline is shut down then).
std::optional<std::uint64_t> start_lane(benchmark::State& state, engine::Pipeline& pipeline,
                                        FeedingPeer& peer) {
    bool accepted = false;
    std::thread answering([&] { accepted = peer.accept(); });
    if (auto r = engine::start_pipeline(pipeline); !r) {
        answering.join();
        state.SkipWithError(("lane start: " + r.error().debug()).c_str());
        return std::nullopt;
    }
    answering.join();
    if (!accepted) {
        state.SkipWithError("the lane did not connect");
        engine::shutdown_pipeline(pipeline);
        return std::nullopt;
    }
    const auto settle = Clock::now() + std::chrono::seconds(10);
    while (lane_sent_rows(pipeline) < kMetrics && Clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return lane_sent_rows(pipeline);
}

// Until count() reaches want(), or stands still for 5 s.
template <class Count, class Want>
void wait_still(Count count, Want want, std::chrono::microseconds poll) {
    std::uint64_t seen = 0;
    auto last_move = Clock::now();
    for (;;) {
        const std::uint64_t n = count();
        if (n >= want()) return;
        if (n != seen) seen = n, last_move = Clock::now();
        if (Clock::now() - last_move > std::chrono::seconds(5)) return;
        std::this_thread::sleep_for(poll);
    }
}

// Until the rows of every message the lane did not drop are acknowledged, or nothing moves for 5 s.
template <class Dropped>
void wait_acknowledged(const engine::Pipeline& pipeline, std::uint64_t birth_rows, std::uint64_t sent,
                       Dropped dropped) {
    wait_still([&] { return lane_sent_rows(pipeline); },
               [&] { return birth_rows + (sent - std::min(sent, dropped())) * kMetrics; },
               std::chrono::microseconds(200));
}

void BM_LaneFeed(benchmark::State& state) {
    const auto rate = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        pelvaro::testing::SinkProcess sink;
        FeedingPeer peer;
        const conf::LaneConfig lane = bench_lane(peer, "lane-feed", 1);
        engine::Pipeline pipeline(bench_plan(sink, lane, false));
        const auto started = start_lane(state, pipeline, peer);
        if (!started) return;
        const std::uint64_t birth_rows = *started;
        const std::uint64_t dropped0 = prom::MESSAGES_DROPPED_TOTAL.value();

        const auto t0 = Clock::now();
        const std::uint64_t sent = peer.feed(rate, kFeedFor);
        if (sent == 0) {
            state.SkipWithError("the lane took nothing");
            engine::shutdown_pipeline(pipeline);
            return;
        }
        const double fed_s = std::chrono::duration<double>(Clock::now() - t0).count();
        auto dropped = [&] { return prom::MESSAGES_DROPPED_TOTAL.value() - dropped0; };
        wait_acknowledged(pipeline, birth_rows, sent, dropped);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        const std::uint64_t dropped_n = dropped();
        engine::shutdown_pipeline(pipeline);  // every batch in flight is acknowledged or counted by now
        const std::uint64_t at_sink = sink_rows(sink.out_dir()) - birth_rows;
        const std::uint64_t delivered = at_sink / kMetrics;

        state.SetIterationTime(secs);
        state.SetItemsProcessed(
            static_cast<std::int64_t>(delivered));  // rate: messages at the sink per second
        state.counters["offered_msgs_per_s"] = static_cast<double>(sent) / fed_s;
        state.counters["msgs_per_s"] = static_cast<double>(delivered) / secs;
        state.counters["rows_per_s"] = static_cast<double>(at_sink) / secs;
        state.counters["dropped"] = static_cast<double>(dropped_n);
        state.counters["acked_by_lane"] = static_cast<double>(peer.acks());
        state.counters["lost"] = static_cast<double>(sent > delivered ? sent - delivered : 0);
        state.counters["messages"] = static_cast<double>(sent);
    }
}
BENCHMARK(BM_LaneFeed)
    ->ArgName("rate")
    ->Arg(0)
    ->Arg(500'000)
    ->Arg(1'000'000)
    ->Arg(1'500'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The same lane at QoS 0 with `cpu_pin` on, as fast as the socket takes the messages, without and with a
// persistence endpoint (a second sink): what the persistence road costs the Strovik road. msgs_per_s is
// the Strovik sink's rate (first packet to last row acknowledged there); `lost` counts the messages missing
// at either sink, the road's counted losses included. Run both in one invocation, ideally interleaved
// (--benchmark_enable_random_interleaving=true --benchmark_repetitions=N).
void BM_LanePersistence(benchmark::State& state) {
    const bool persist = state.range(0) != 0;
    for (auto _ : state) {
        pelvaro::testing::SinkProcess sink;
        std::optional<pelvaro::testing::SinkProcess> persistence_sink;
        if (persist) persistence_sink.emplace();
        FeedingPeer peer(0);
        const conf::LaneConfig lane = bench_lane(peer, "lane-persistence", 0);
        engine::Pipeline pipeline(
            bench_plan(sink, lane, true, persistence_sink ? &*persistence_sink : nullptr));
        const auto started = start_lane(state, pipeline, peer);
        if (!started) return;
        const std::uint64_t birth_rows = *started;
        const std::uint64_t dropped0 = prom::MESSAGES_DROPPED_TOTAL.value();

        const auto t0 = Clock::now();
        const std::uint64_t sent = peer.feed(0, kFeedFor);
        const double fed_s = std::chrono::duration<double>(Clock::now() - t0).count();
        auto dropped = [&] { return prom::MESSAGES_DROPPED_TOTAL.value() - dropped0; };
        wait_acknowledged(pipeline, birth_rows, sent, dropped);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        // The persistence road may trail the Strovik road; it gets until it stands still for 5 s.
        if (persist) {
            const std::uint64_t want = lane_sent_rows(pipeline);
            wait_still([&] { return sink_rows(persistence_sink->out_dir()); }, [&] { return want; },
                       std::chrono::milliseconds(20));
        }
        const double persist_secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::uint64_t road_lost = 0;
        for (const auto& s : engine::lane_statuses(pipeline)) road_lost += s.persistence_dropped_rows;
        engine::shutdown_pipeline(pipeline);
        const std::uint64_t at_sink = sink_rows(sink.out_dir()) - birth_rows;
        const std::uint64_t delivered = at_sink / kMetrics;
        std::uint64_t lost = sent > delivered ? sent - delivered : 0;
        if (persist) {
            const std::uint64_t persisted = sink_rows(persistence_sink->out_dir());
            const std::uint64_t persisted_msgs = (persisted - std::min(persisted, birth_rows)) / kMetrics;
            lost = std::max(lost, sent > persisted_msgs ? sent - persisted_msgs : 0);
            state.counters["persisted_msgs_per_s"] = static_cast<double>(persisted_msgs) / persist_secs;
            state.counters["persistence_lost_rows"] = static_cast<double>(road_lost);
        }

        state.SetIterationTime(secs);
        state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
        state.counters["offered_msgs_per_s"] = static_cast<double>(sent) / fed_s;
        state.counters["msgs_per_s"] = static_cast<double>(delivered) / secs;
        state.counters["dropped"] = static_cast<double>(dropped());
        state.counters["lost"] = static_cast<double>(lost + road_lost);
        state.counters["messages"] = static_cast<double>(sent);
    }
}
BENCHMARK(BM_LanePersistence)
    ->ArgName("persistence")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The same message decoded into a category buffer, the node's aliases known: one consumer's ceiling.
void BM_DecoderAlone(benchmark::State& state) {
    auto shared = std::make_shared<subscriber::SparkplugSharedState>();
    buffers::HierarchyBuffer buffer = std::move(buffers::new_category_buffer(65'536, "local")).value();
    buffer.sparkplug_state = shared;
    const Bytes birth = sparkplug(true);
    (void)subscriber::register_birth_aliases(*shared, "local", kBirthTopic,
                                             sparkplug::birth_metrics(*sparkplug::scan_payload(birth)));
    const Bytes data = sparkplug(false);
    std::uint64_t rows = 0;
    for (auto _ : state) {
        if (buffer.row_count() + kMetrics > buffer.current().row_capacity()) {
            state.PauseTiming();  // the tick flush's cut is not the decoder's work
            (void)buffers::extract_batch(buffer);
            state.ResumeTiming();
        }
        rows += subscriber::decode_payload(buffer, kDataTopic, data, 1);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecoderAlone);

}  // namespace

int main(int argc, char** argv) {
    // scripts/bench runs each program on one core; a lane needs its three threads, the peer and the sink on
    // cores of their own.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (long c = 0; c < ::sysconf(_SC_NPROCESSORS_ONLN) && c < CPU_SETSIZE; ++c)
        CPU_SET(static_cast<int>(c), &all);
    (void)::sched_setaffinity(0, sizeof all, &all);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
