#include "pelvaro/prometheus/exporter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pelvaro/prometheus/metrics.hpp"

namespace pelvaro::prom {
namespace {

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Sends the request, optionally ends the sending side, and returns everything the exporter wrote.
std::string exchange(std::uint16_t port, const std::string& request, bool close_write) {
    const int fd = connect_to(port);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    if (close_write) ::shutdown(fd, SHUT_WR);
    std::string out = read_all(fd);
    ::close(fd);
    return out;
}

class Exporter : public ::testing::Test {
  protected:
    void SetUp() override {
        auto h = start_exporter(0);
        ASSERT_TRUE(h.ok()) << h.error().display();
        handle_ = std::move(*h);
    }
    void TearDown() override { stop_exporter(handle_); }
    ExporterHandle handle_;
};

constexpr std::string_view NOT_FOUND = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view OK_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: ";

enum class Want { OK, MISSING, NOTHING };

TEST_F(Exporter, PrefixTestDecidesBetween200And404) {
    using enum Want;
    const struct {
        std::string request;
        bool close_write;
        Want want;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", false, OK},
        {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", false, OK},
        {"GET /metricsfoo/bar HTTP/1.0\r\n\r\n", false, OK},
        {"GET /metrics", true, OK},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", true, OK},  // headers end with the stream
        {"GET /metric HTTP/1.1\r\n\r\n", false, MISSING},
        {"get /metrics HTTP/1.1\r\n\r\n", false, MISSING},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", false, MISSING},
        {"POST /metrics HTTP/1.1\r\n\r\n", false, MISSING},
        {"", true, MISSING},
        // Bad or unbounded input gets no response at all.
        {"GET /metrics HTTP/1.1\r\nX: \xff\xfe\r\n\r\n", false, NOTHING},
        {"GET /\xc0\xafmetrics\r\n", false, NOTHING},
        {std::string(9000, 'A'), false, NOTHING},
        {"GET /metrics HTTP/1.1\r\nX-Long: " + std::string(9000, 'b') + "\r\n\r\n", false, NOTHING},
    };
    for (const auto& c : cases) {
        const std::string got = exchange(handle_.port, c.request, c.close_write);
        const std::string shown = c.request.substr(0, 40);
        switch (c.want) {
            case Want::OK: {
                ASSERT_EQ(got.substr(0, OK_HEAD.size()), OK_HEAD) << shown;
                const auto end = got.find("\r\n\r\n");
                ASSERT_NE(end, std::string::npos);
                const auto length = std::stoul(got.substr(OK_HEAD.size(), end - OK_HEAD.size()));
                EXPECT_EQ(length, got.size() - end - 4) << shown;
                EXPECT_NE(got.find("\n# TYPE process_open_fds gauge\n"), std::string::npos);
                EXPECT_NE(got.find("\n# TYPE pelvaro_system_memory_total_bytes gauge\n"), std::string::npos);
                break;
            }
            case Want::MISSING:
                EXPECT_EQ(got, NOT_FOUND) << shown;
                break;
            case Want::NOTHING:
                EXPECT_EQ(got, "") << shown;
                break;
        }
    }
}

TEST_F(Exporter, SilentClientIsClosedAfterTheTimeOutAndTheNextScrapeServed) {
    testing::internal::CaptureStderr();
    const int silent = connect_to(handle_.port);
    const int half = connect_to(handle_.port);
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n";  // never ends its headers
    ASSERT_EQ(::send(half, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const std::string got = exchange(handle_.port, "GET /metrics HTTP/1.1\r\n\r\n", false);
    EXPECT_EQ(got.substr(0, OK_HEAD.size()), OK_HEAD);
    EXPECT_EQ(read_all(silent), "");  // closed by the exporter, not by us
    EXPECT_EQ(read_all(half), "");
    ::close(silent);
    ::close(half);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Prometheus request error: request not complete within 5 s\n"
              "Prometheus request error: request not complete within 5 s\n");
}

// Connections are served side by side: clients that trickle their request or stop after its first byte hold
// up no scrape, and past the cap the oldest still waiting for its request makes room for the newcomer.
// (Connections that send nothing at all wait in the kernel until they do.)
TEST_F(Exporter, TricklingAndIdleClientsHoldUpNoScrape) {
    testing::internal::CaptureStderr();
    std::vector<int> idle;
    for (std::size_t i = 0; i < MAX_CONNECTIONS + 44; ++i) {
        idle.push_back(connect_to(handle_.port));
        ASSERT_EQ(::send(idle.back(), "G", 1, MSG_NOSIGNAL), 1);
    }
    std::vector<int> trickling;
    for (int i = 0; i < 3; ++i) {
        trickling.push_back(connect_to(handle_.port));
        ASSERT_EQ(::send(trickling.back(), "GET /met", 8, MSG_NOSIGNAL), 8);
    }
    const std::string got = exchange(handle_.port, "GET /metrics HTTP/1.1\r\n\r\n", false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.substr(0, OK_HEAD.size()), OK_HEAD);
    // Answered before any deadline ran out (no time-out line), with one line for the run of closings.
    EXPECT_EQ(err,
              "Prometheus exporter: 256 connections open, the oldest waiting ones now make room for newer "
              "ones\n");
    for (int fd : idle) ::close(fd);
    for (int fd : trickling) ::close(fd);
}

// The names, kinds and help texts as scrapers see them, and an exposition promtool accepts.
TEST_F(Exporter, ExpositionHasTheMetricSetAndPassesPromtool) {
    inc_batches_sent();
    inc_batches_dropped();
    inc_messages_dropped();
    inc_messages_oversized();
    LanePublishedCounter lane("broker \"one\"", "0");
    for (const char* topic : {"plain/topic", "quote\"back\\slash\nfeed", "bad\xff utf8", "tab\there"}) {
        lane.increment(topic);
    }
    const std::string got = exchange(handle_.port, "GET /metrics HTTP/1.1\r\n\r\n", false);
    const std::string body = got.substr(got.find("\r\n\r\n") + 4);
    const struct {
        const char* name;
        const char* type;
        const char* help;
    } want[] = {
        {"pelvaro_batches_sent_total", "counter", "Batches successfully sent to Flight server"},
        {"pelvaro_lane_published_total", "counter", "Messages published to SPSC ring per lane and topic"},
        {"pelvaro_batches_dropped_total", "counter", "Batches dropped due to egress channel backpressure"},
        {"pelvaro_messages_dropped_total", "counter",
         "Messages dropped due to SPSC ring buffer backpressure"},
        {"pelvaro_messages_oversized_total", "counter",
         "Messages rejected due to payload exceeding MAX_PAYLOAD_SIZE"},
        {"pelvaro_system_cpu_cores", "gauge", "Number of CPU cores"},
        {"pelvaro_system_cpu_usage_percent", "gauge", "Per-core CPU usage percentage"},
        {"pelvaro_process_cpu_usage_percent", "gauge", "Process CPU usage percentage"},
        {"pelvaro_process_memory_rss_bytes", "gauge", "Process resident set size (physical memory) in bytes"},
        {"pelvaro_system_memory_used_bytes", "gauge", "Used system memory in bytes"},
        {"pelvaro_system_memory_total_bytes", "gauge", "Total system memory in bytes"},
        {"pelvaro_network_received_bytes_total", "gauge", "Network bytes received per interface"},
        {"pelvaro_process_memory_virtual_bytes", "gauge", "Process virtual memory size in bytes"},
        {"pelvaro_network_errors_received_total", "gauge", "Network receive errors per interface"},
        {"pelvaro_system_memory_available_bytes", "gauge", "Available system memory in bytes"},
        {"pelvaro_network_packets_received_total", "gauge", "Network packets received per interface"},
        {"pelvaro_network_transmitted_bytes_total", "gauge", "Network bytes transmitted per interface"},
        {"pelvaro_network_errors_transmitted_total", "gauge", "Network transmit errors per interface"},
        {"pelvaro_network_packets_transmitted_total", "gauge", "Network packets transmitted per interface"},
        {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds."},
        {"process_open_fds", "gauge", "Number of open file descriptors."},
        {"process_max_fds", "gauge", "Maximum number of open file descriptors."},
        {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes."},
        {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes."},
        {"process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds."},
        {"process_threads", "gauge", "Number of OS threads in the process."},
    };
    for (const auto& w : want) {
        const std::string block =
            std::string("# HELP ") + w.name + " " + w.help + "\n# TYPE " + w.name + " " + w.type + "\n";
        EXPECT_NE(body.find(block), std::string::npos) << w.name;
    }
    EXPECT_NE(body.find("pelvaro_system_cpu_usage_percent{cpu=\"0\"} "), std::string::npos);
    EXPECT_NE(
        body.find("{broker=\"broker \\\"one\\\"\",lane=\"0\",topic=\"quote\\\"back\\\\slash\\nfeed\"} 1\n"),
        std::string::npos)
        << body;
    EXPECT_NE(body.find("topic=\"tab\there\"} 1\n"), std::string::npos);

    // Families in ascending order of name.
    std::string previous;
    for (auto pos = body.find("# TYPE "); pos != std::string::npos; pos = body.find("# TYPE ", pos + 1)) {
        const std::string name = body.substr(pos + 7, body.find(' ', pos + 7) - pos - 7);
        EXPECT_LT(previous, name);
        previous = name;
    }

    if (::system("command -v promtool >/dev/null 2>&1") != 0) {
        // scripts/setup installs it: a CI run (CI=true) without it fails instead of passing untested.
        if (const char* ci = std::getenv("CI"); ci != nullptr && std::string_view(ci) == "true") {
            FAIL() << "promtool not installed (Debian package prometheus)";
        }
        GTEST_SKIP() << "promtool not installed";
    }
    const std::string path = ::testing::TempDir() + "exposition-" + std::to_string(::getpid()) + ".txt";
    std::ofstream(path, std::ios::binary) << body;
    FILE* p = ::popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string report;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) report += buf;
    ::pclose(p);
    std::remove(path.c_str());
    // The six per-interface gauges keep their "_total" names, which the linter flags; anything else
    // (a parse error above all) is a fault.
    std::string rest;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("pelvaro_network_") &&
            line.ends_with(" non-counter metrics should not have \"_total\" suffix")) {
            continue;
        }
        rest += line + "\n";
    }
    EXPECT_EQ(rest, "");
    EXPECT_NE(report.find("pelvaro_network_received_bytes_total non-counter"), std::string::npos) << report;
}

TEST(ExporterStart, PortInUseIsAnError) {
    auto first = start_exporter(0);
    ASSERT_TRUE(first.ok());
    auto second = start_exporter(first->port);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().display(), "Address already in use (os error 98)");
    stop_exporter(*first);
    stop_exporter(*first);  // a second stop only sets the flag again
}

// With no descriptor left, accepting the waiting connections fails again and again: the exporter pauses
// between tries and reports the run once.
TEST(ExporterStart, AcceptFailuresReportedOncePerRun) {
    int out[2];
    int done[2];  // closed by the parent once it has seen enough: the child then exits
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(done[1]);
        ::dup2(out[1], 2);
        auto h = start_exporter(0);
        if (!h.ok()) ::_exit(2);
        const std::uint16_t port = h->port;
        // Use up every descriptor the limit allows, then leave the thread to accept. The port is told only
        // then: a client that came sooner could be accepted while descriptors were still free.
        rlimit lim{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &lim);
        while (::dup(0) >= 0) {
        }
        ::dprintf(out[1], "port %u\n", port);
        char c = 0;
        while (::read(done[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(done[0]);
    FILE* f = ::fdopen(out[0], "r");
    unsigned port = 0;
    ASSERT_EQ(std::fscanf(f, "port %u%*c", &port), 1);  // "\n" would wait for more text
    int clients[3];
    for (int& c : clients) {  // with a byte of request, so that the kernel hands them over at once
        c = connect_to(static_cast<std::uint16_t>(port));
        ASSERT_EQ(::send(c, "G", 1, MSG_NOSIGNAL), 1);
    }
    // The first report, then 3 s of the exporter retrying (its pause is far shorter) with nothing more said.
    std::string err;
    char buf[256];
    if (std::fgets(buf, sizeof buf, f)) err += buf;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ::close(done[1]);
    while (std::fgets(buf, sizeof buf, f)) err += buf;
    std::fclose(f);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int c : clients) ::close(c);
    EXPECT_EQ(err, "Prometheus accept error: Too many open files (os error 24)\n");
}

}  // namespace
}  // namespace pelvaro::prom
