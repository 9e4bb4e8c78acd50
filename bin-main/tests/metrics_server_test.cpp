/*
 * Tests the metrics module. The covered behaviour: JSON encoding of each message kind; the
 * throughput aggregator's per-lane clamping and its aggregate sums, which reset after each report;
 * and the system sampler reading a fake proc, sys and etc tree built by FixtureTree. It also
 * covers the WebSocket server's error lines when its port is taken and when descriptors run out.
 * The last test forks a child that runs the server with its stdout and stderr sent into a pipe,
 * which the parent reads line by line to pace each step.
 */
#include "metrics_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace pelvaro::metrics {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

TEST(MetricsMessageJson, GoldenTexts) {
    System sys{1700000000123456789, 12.5F, 2048, 8192, 3, 40, 2, 2500, 7, 3600, "Debian GNU/Linux", "host-1",
               "Fake CPU @ 1GHz",   4};
    System bare{};
    bare.cpu_percent = NaN;
    bare.os_name = "Unknown";
    bare.hostname = "Unknown";
    const struct {
        MetricsMessage message;
        std::string json;
    } cases[] = {
        {Throughput{Stream::Lane, 1700000000000000000, 120, 480, 0.005F, 2, 77},
         R"({"type":"throughput","stream":"lane","timestamp_ns":1700000000000000000,"msgs":120,"metrics":480,)"
         R"("tick_secs":0.005,"lane_id":2,"snapshot_id":77})"},
        {Throughput{Stream::Aggregate, 0, 0, 0, 0.1F, 0, 0},
         R"({"type":"throughput","stream":"aggregate","timestamp_ns":0,"msgs":0,"metrics":0,"tick_secs":0.1,)"
         R"("lane_id":0,"snapshot_id":0})"},
        {Throughput{Stream::Lane, 1, 18446744073709551615ULL, 1, 1e-9F, 4294967295U, 5},
         R"({"type":"throughput","stream":"lane","timestamp_ns":1,"msgs":18446744073709551615,"metrics":1,)"
         R"("tick_secs":1e-9,"lane_id":4294967295,"snapshot_id":5})"},
        {Throughput{Stream::Lane, 1, 1, 1, 3e20F, 1, 1},
         R"({"type":"throughput","stream":"lane","timestamp_ns":1,"msgs":1,"metrics":1,"tick_secs":3e20,)"
         R"("lane_id":1,"snapshot_id":1})"},
        {SampleRow{9, 1000, "a/\"b\"\\c", "line\nfeed\ttab\r\b\f\x01\x1f", "null", 1},
         R"({"type":"sample_row","snapshot_id":9,"timestamp_ns":1000,"topic":"a/\"b\"\\c",)"
         R"("metric_name":"line\nfeed\ttab\r\b\f\u0001\u001f","value":"null","lane_id":1})"},
        {SampleRow{1, 2, "caf\xC3\xA9/\xE2\x82\xAC", "bad\xFF\xC0", "12.5", 0},
         "{\"type\":\"sample_row\",\"snapshot_id\":1,\"timestamp_ns\":2,\"topic\":\"caf\xC3\xA9/"
         "\xE2\x82\xAC\","
         "\"metric_name\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD\",\"value\":\"12.5\",\"lane_id\":0}"},
        {sys,
         R"({"type":"system","timestamp_ns":1700000000123456789,"cpu_percent":12.5,"memory_bytes":2048,)"
         R"("memory_total_bytes":8192,"lane_count":3,"batches_sent":40,"batches_dropped":2,)"
         R"("network_rx_bytes_per_sec":2500,"network_tx_bytes_per_sec":7,"uptime_secs":3600,)"
         R"("os_name":"Debian GNU/Linux","hostname":"host-1","cpu_brand":"Fake CPU @ 1GHz","cpu_cores":4})"},
        {bare,
         R"({"type":"system","timestamp_ns":0,"cpu_percent":null,"memory_bytes":0,"memory_total_bytes":0,)"
         R"("lane_count":0,"batches_sent":0,"batches_dropped":0,"network_rx_bytes_per_sec":0,)"
         R"("network_tx_bytes_per_sec":0,"uptime_secs":0,"os_name":"Unknown","hostname":"Unknown",)"
         R"("cpu_brand":"","cpu_cores":0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(metrics_message_to_json(c.message), c.json);
}

// lane_report takes {msgs, metrics, snapshot_id, lane_id, tick} plus a timestamp. Each aggregate
// report sums the lane reports since the previous one and then resets the sums, but keeps the
// highest snapshot id. Worked: lanes with 3 and 4 messages, 10 and 20 metrics, and snapshots 41
// and 42 give msgs 7, metrics 30 and snapshot 42. The next report gives msgs 0 and still snapshot
// 42.
TEST(ThroughputAggregator, LaneReportsSumsAndTicks) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    ThroughputAggregator agg(t0);

    // The first report measures its tick from the constructor's time point: 100 ms gives 0.1.
    const auto first = agg.aggregate_report(t0 + 100ms, 5);
    EXPECT_EQ(first.stream, Stream::Aggregate);
    EXPECT_EQ(first.msgs, 0u);
    EXPECT_EQ(first.snapshot_id, 0u);
    EXPECT_FLOAT_EQ(first.tick_secs, 0.1F);

    const struct {
        float tick, want;
    } ticks[] = {{0.005F, 0.005F}, {0.0F, 1e-9F}, {-1.0F, 1e-9F},
                 {NaN, 1e-9F},     {Inf, 1e-9F},  {1e-10F, 1e-9F}};
    for (const auto& t : ticks) {
        // Any tick that is not positive and finite, or is below 1e-9, is clamped to 1e-9.
        const auto r = agg.lane_report({0, 0, 1, 3, t.tick}, 9);
        EXPECT_EQ(r.tick_secs, t.want) << t.tick;
        EXPECT_EQ(r.stream, Stream::Lane);
        EXPECT_EQ(r.lane_id, 3u);
        EXPECT_EQ(r.timestamp_ns, 9u);
    }
    (void)agg.aggregate_report(t0 + 200ms, 5);

    (void)agg.lane_report({3, 10, 41, 1, 0.005F}, 1);
    (void)agg.lane_report({4, 20, 42, 2, 0.005F}, 1);
    auto a = agg.aggregate_report(t0 + 300ms, 7);
    EXPECT_EQ(a.msgs, 7u);
    EXPECT_EQ(a.metrics, 30u);
    EXPECT_EQ(a.snapshot_id, 42u);
    EXPECT_EQ(a.lane_id, 0u);
    a = agg.aggregate_report(t0 + 400ms, 8);
    EXPECT_EQ(a.msgs, 0u);
    EXPECT_EQ(a.snapshot_id, 42u);
    // A time point earlier than the last report also clamps the tick to 1e-9 instead of going
    // negative.
    a = agg.aggregate_report(t0 + 300ms, 8);  // clock went back
    EXPECT_EQ(a.tick_secs, 1e-9F);

    // The sum saturates: (max - 1) + 5 reports max instead of wrapping, and the following report
    // starts again from 0.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    (void)agg.lane_report({max - 1, 1, 1, 1, 1}, 1);
    (void)agg.lane_report({5, 1, 1, 1, 1}, 1);
    EXPECT_EQ(agg.aggregate_report(t0 + 500ms, 1).msgs, max);
    EXPECT_EQ(agg.aggregate_report(t0 + 600ms, 1).msgs, 0u);
}

// Each test process gets its own directory, named by pid, under the temp path. It is cleared on
// construction and on destruction, so leftovers from an earlier run cannot leak in.
class FixtureTree {
  public:
    FixtureTree()
        : root_(std::filesystem::temp_directory_path() / ("feed-test-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(root_);
    }
    ~FixtureTree() { std::filesystem::remove_all(root_); }
    void put(const std::string& rel, const std::string& text) const {
        std::filesystem::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << text;
    }
    void remove(const std::string& rel) const { std::filesystem::remove_all(root_ / rel); }
    // Writes one interface's received and sent byte counters where the sampler reads them under
    // sys/class/net.
    void bytes(const std::string& iface, std::uint64_t rx, std::uint64_t tx) const {
        put("sys/class/net/" + iface + "/statistics/rx_bytes", std::to_string(rx));
        put("sys/class/net/" + iface + "/statistics/tx_bytes", std::to_string(tx));
    }
    sysinfo::Roots roots() const {
        return {(root_ / "proc").string(), (root_ / "sys").string(), (root_ / "etc").string()};
    }

  private:
    std::filesystem::path root_;
};

// Expected readings: MemTotal 4 kB becomes 4096 bytes, and uptime 3600.99 is truncated to 3600.
// Memory use comes from the 24th stat field, 3 pages. CPU cores and brand stay 0 and empty because
// the tree has no CPU file.
TEST(SystemSampler, ReportFromFixtureTree) {
    FixtureTree t;
    t.put("proc/meminfo", "MemTotal: 4 kB\nMemAvailable: 1 kB\n");
    t.put("proc/uptime", "3600.99 1.0\n");
    t.put("proc/55/stat", "55 (me) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 1 100 3 0 0\n");
    t.put("etc/os-release", "NAME=\"Fixture Linux\"\n");
    t.bytes("lo", 1000, 0);
    t.bytes("eth9", 50000, 10);

    // The sampler reads batches_dropped from the live counter. The test bumps it here so that a
    // constant could not pass.
    auto state = make_metrics_server_state(3);
    state->batches_sent = 17;
    const auto dropped_before = state->batches_dropped();
    prom::inc_batches_dropped();
    EXPECT_EQ(state->batches_dropped(), dropped_before + 1);  // the lanes' count, not a constant

    SystemSampler s(t.roots());
    // finish and then baseline run before the first sample, and the baseline takes the starting
    // byte sums: 51,000 in and 10 out.
    s.finish();
    s.baseline();
    t.bytes("lo", 2001, 0);  // 1,001 + 4,000 = 5,001 bytes in over both interfaces
    t.bytes("eth9", 54000, 14);
    // The expected rates are half the byte change: 5,001 in gives 2,500, and 4 out gives 2.
    const System first = s.sample(*state, 55, 123);
    const struct {
        std::uint64_t got, want;
        const char* what;
    } cases[] = {
        {first.network_rx_bytes_per_sec, 2500, "rx rate"},
        {first.network_tx_bytes_per_sec, 2, "tx rate"},
        {first.memory_total_bytes, 4096, "total memory"},
        {first.uptime_secs, 3600, "uptime"},
        {first.lane_count, 3, "lanes"},
        {first.batches_sent, 17, "sent"},
        {first.batches_dropped, dropped_before + 1, "dropped"},
        {first.cpu_cores, 0, "no CPU listed"},
        {first.timestamp_ns, 123, "timestamp"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(first.os_name, "Fixture Linux");
    EXPECT_EQ(first.cpu_brand, "");
    EXPECT_EQ(first.memory_bytes, 3u * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));

    // eth9 vanishes: the received sum falls and that direction reports 0; the next sample measures anew.
    t.remove("sys/class/net/eth9");
    t.remove("proc/55");
    // With proc/55 gone, memory and CPU read as 0. The received sum drops from 56,001 to 2,001, so
    // that rate reports 0 and 2,001 becomes the new base. lo then gaining 100 gives 50.
    const System second = s.sample(*state, 55, 124);
    EXPECT_EQ(second.network_rx_bytes_per_sec, 0u);
    EXPECT_EQ(second.memory_bytes, 0u);
    EXPECT_EQ(second.cpu_percent, 0.0F);
    t.bytes("lo", 2101, 0);
    EXPECT_EQ(s.sample(*state, 55, 125).network_rx_bytes_per_sec, 50u);
}

}  // namespace
}  // namespace pelvaro::metrics

namespace pelvaro::metrics {
namespace {

// Binding port 0 on any address takes a free port. The test reads that port back and hands it to
// the server while the socket still listens. The server must then print one line to standard
// error, nothing to standard output, and return, which lets the test go on.
TEST(MetricsServer, PortInUseEndsTheServerWithItsLine) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

    auto [tx, rx] = broadcast::channel<engine::LaneMetricsEvent>(engine::METRICS_CHANNEL_CAPACITY);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run_metrics_server(make_metrics_server_state(1), std::move(rx), {ntohs(a.sin_port), MAX_WS_CLIENTS, {}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Metrics server error: Address already in use\n");
    ::close(fd);
}

}  // namespace
}  // namespace pelvaro::metrics

namespace pelvaro::metrics {
namespace {

// How many sockets a process holds open, from its descriptor table.
std::size_t open_sockets(pid_t pid) {
    // Counts fd entries whose link target starts with "socket:". The error_code overloads mean a
    // process that has exited, or an unreadable entry, gives a smaller count instead of an
    // exception.
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        if (std::filesystem::read_symlink(e.path(), lec).string().starts_with("socket:")) ++n;
    }
    return n;
}

// With no descriptor left, every accept fails: the server pauses between attempts and reports the run once.
TEST(MetricsServer, AcceptFailuresReportedOncePerRun) {
    // Pipe protocol: `out` carries the child's standard output and error to the parent, and `go`
    // paces the child.
    int out[2];
    // The parent writes a byte once the server accepts (the child then uses up its descriptors), and closes
    // the pipe once it has seen enough (the child then exits).
    int go[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        auto [tx, rx] = broadcast::channel<engine::LaneMetricsEvent>(engine::METRICS_CHANNEL_CAPACITY);
        auto state = make_metrics_server_state(1);
        std::thread server([&, r = std::move(rx)]() mutable {
            run_metrics_server(state, std::move(r), {0, 4, {}});
        });
        char c = 0;
        // If the parent closes `go` without writing, the child exits with status 3 instead of
        // exhausting its descriptors.
        if (::read(go[0], &c, 1) != 1) ::_exit(3);
        // A limit of 64 descriptors, followed by dup until it fails, uses up every free
        // descriptor, so each accept the server tries afterwards fails for lack of one.
        rlimit lim{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &lim);
        while (::dup(0) >= 0) {
        }
        std::fprintf(stderr, "exhausted\n");
        // Blocks until the parent closes its end, so the server keeps retrying for as long as the
        // parent watches.
        while (::read(go[0], &c, 1) > 0) {
        }
        ::_exit(0);  // the server thread is not joined: it never ends by itself here
    }
    ::close(out[1]);
    ::close(go[0]);
    FILE* f = ::fdopen(out[0], "r");
    std::string text;
    char buf[512];
    unsigned port = 0;
    // Stops at end of file as well, leaving port 0 so the assertion below fails with the text
    // collected so far.
    while (port == 0 && std::fgets(buf, sizeof buf, f)) {
        text += buf;
        // Only the listening line, with its exact prefix including the two spaces, matches and
        // sets the port.
        std::sscanf(buf, "📊 Metrics WS  server listening on 0.0.0.0:%u", &port);
    }
    ASSERT_NE(port, 0u) << text;
    // Taken once the server listens; later counts above it mean a client socket is still open.
    const std::size_t sockets_before = open_sockets(child);
    // The lambda uses EXPECT, not ASSERT, because it must return the socket.
    auto connect_client = [port] {
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return c;
    };
    // The server accepts once its first readings are done (and the sanitizers' first checks of its code
    // paths, which need descriptors, are behind it): a connection that closes at once is let in and its
    // handshake fails, all before the descriptors run out.
    ::close(connect_client());
    while (text.find("WS handshake failed") == std::string::npos && std::fgets(buf, sizeof buf, f)) text += buf;
    // The failed client's socket is closed after its line: were it still open when the descriptors run out,
    // its close would free one and let the next client in.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (open_sockets(child) > sockets_before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_LE(open_sockets(child), sockets_before) << "the failed client's socket is still open";
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    while (text.find("exhausted\n") == std::string::npos && std::fgets(buf, sizeof buf, f)) text += buf;
    int clients[3];
    // These connections complete in the kernel's listen backlog, although the server can accept
    // none of them, so every accept attempt meets the exhausted descriptor table.
    for (int& c : clients) c = connect_client();
    // The first report, then 2 s of the server retrying with nothing more said.
    std::string rest;
    // Blocks until the server's first accept-error line arrives.
    if (std::fgets(buf, sizeof buf, f)) rest += buf;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::close(go[1]);
    while (std::fgets(buf, sizeof buf, f)) rest += buf;
    std::fclose(f);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int c : clients) ::close(c);
    // Exactly one line after the 2 s wait shows the repeated failures were reported once for the
    // run.
    EXPECT_EQ(rest, "Metrics server accept error: Too many open files\n");
}

}  // namespace
}  // namespace pelvaro::metrics
