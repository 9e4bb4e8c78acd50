// The batch stream on loopback against tools/strovik-sink: full 65,536-row batches (MB/s, batches/s) beside
// a plain TCP writer and reader moving the same bytes in the same run, 1-row batches (the per-frame cost),
// and the acknowledgement round trip at 200 frames/s (one lane's tick rate with five categories).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/strovik-sink/sink_process.hpp"
#include "pelvaro/arrow/ipc.hpp"
#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/ipc/connection.hpp"
#include "pelvaro/sparkplug/datatype.hpp"

namespace {

using namespace pelvaro;

// A category batch of `rows` DATA rows: doubles and short strings over a few topics and metric names.
arrow::RecordBatchPtr category_batch(std::uint64_t rows) {
    auto b = buffers::new_category_buffer(rows, "broker-a");
    if (!b) std::abort();
    buffers::HierarchyBuffer& buf = *b;
    buf.schema = buffers::category_schema(nullptr);
    buf.snapshot_id = 42;
    std::vector<std::string> topics, names, texts;
    for (int i = 0; i < 16; ++i)
        topics.push_back("spBv1.0/Plant1/DDATA/Edge" + std::to_string(i % 4) + "/Dev" + std::to_string(i));
    for (int i = 0; i < 64; ++i)
        names.push_back("Line" + std::to_string(i % 4) + "/Sensor" + std::to_string(i));
    for (int i = 0; i < 8; ++i) texts.push_back("state-" + std::to_string(i));
    for (std::uint64_t i = 0; i < rows; ++i) {
        sparkplug::SparkplugMetric m;
        if (i % 8 == 7) {
            m.value = std::string_view(texts[i % texts.size()]);
            m.datatype = sparkplug::datatype::string;
        } else {
            m.value = static_cast<double>(i) * 0.5;
            m.datatype = sparkplug::datatype::float64;
        }
        m.timestamp = 1'700'000'000'000 + i / 16;
        if (!buffers::append_metric_row(buf, topics[i % topics.size()], m, names[i % names.size()], 0,
                                        static_cast<std::uint8_t>(i), static_cast<std::int64_t>(i)))
            std::abort();
    }
    auto cut = buffers::extract_batch(buf);
    if (!cut || !cut->has_value()) std::abort();
    return **cut;
}

ipc::IpcConnection connect_to(const pelvaro::testing::SinkProcess& sink) {
    auto cfg = ipc::new_client_config(sink.endpoint(), 0);
    if (!cfg) std::abort();
    ipc::IpcConnection conn(std::move(*cfg), "Strovik", "bench", buffers::lane_schema(nullptr), 1);
    if (!ipc::connect_with_retries(conn)) std::abort();
    return conn;
}

std::uint64_t frame_bytes(const arrow::RecordBatchPtr& batch) {
    auto s = arrow::IpcStream::encode(batch);
    return ipc::kFrameHeaderSize + 5 + 7 + s->size();
}

// A sorted ds_data frame of the lane "bench".
ipc::EgressBatch bench_frame(const arrow::RecordBatchPtr& batch) {
    return ipc::EgressBatch{
        .namespace_ = "bench", .batch = batch, .snapshot_id = 1, .sorted = true, .category = 2};
}

// `batch` sent back to back to a sink, one frame per iteration, the acknowledgements drained at the end.
void stream_to_sink(benchmark::State& state, const arrow::RecordBatchPtr& batch) {
    pelvaro::testing::SinkProcess sink({}, 0, {}, false);
    auto conn = connect_to(sink);
    const auto frame = bench_frame(batch);
    for (auto _ : state) {
        if (!ipc::send_batch(conn, frame)) std::abort();
    }
    if (!ipc::drain_acks(conn)) std::abort();
    state.SetItemsProcessed(state.iterations());
}

void BM_StreamFullBatchesToSink(benchmark::State& state) {
    static const auto batch = category_batch(65'536);
    stream_to_sink(state, batch);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes(batch)));
}
BENCHMARK(BM_StreamFullBatchesToSink)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Baseline: the same frame bytes through a plain loopback TCP connection to a reader that discards them.
void BM_RawLoopbackTcpSameBytes(benchmark::State& state) {
    static const auto batch = category_batch(65'536);
    std::vector<std::uint8_t> bytes(ipc::kFrameHeaderSize + 12, 0);
    arrow::IpcStream::encode(batch)->append_to(bytes);

    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(lfd, 1);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread reader([lfd] {
        const int fd = ::accept(lfd, nullptr, nullptr);
        std::vector<char> buf(1 << 20);
        while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
        }
        ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) std::abort();
    const int one = 1, sndbuf = 4 << 20;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    for (auto _ : state) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) std::abort();
            off += static_cast<std::size_t>(n);
        }
    }
    ::shutdown(fd, SHUT_WR);
    reader.join();
    ::close(fd);
    ::close(lfd);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RawLoopbackTcpSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_OneRowBatchesToSink(benchmark::State& state) {
    static const auto batch = category_batch(1);
    stream_to_sink(state, batch);
}
BENCHMARK(BM_OneRowBatchesToSink)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// One frame every 5 ms, each followed by its acknowledgement (as the egress thread drains when its queue has
// run empty); reports the send-to-acknowledgement time.
void BM_AckRoundTripAt200FramesPerSecond(benchmark::State& state) {
    static const auto batch = category_batch(static_cast<std::uint64_t>(state.range(0)));
    pelvaro::testing::SinkProcess sink({}, 0, {}, false);
    auto conn = connect_to(sink);
    const auto frame = bench_frame(batch);
    std::vector<double> us;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        next += std::chrono::milliseconds(5);
        std::this_thread::sleep_until(next);
        const auto t0 = std::chrono::steady_clock::now();
        if (!ipc::send_batch(conn, frame)) std::abort();
        if (!ipc::drain_acks(conn)) std::abort();
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_AckRoundTripAt200FramesPerSecond)
    ->Arg(1)
    ->Arg(1000)
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
