// Load publisher for the end-to-end lane benchmark: one MQTT 3.1.1 connection (our own packets, QoS 0)
// sending Sparkplug B NDATA payloads of 10 metrics at a set rate. Metric "pub_ns" carries the
// publish time (CLOCK_REALTIME, ns) and "n" the message number, so the receiving side can measure
// latency and find losses.
//   lane_publisher PORT COUNT RATE_PER_S [TOPIC]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "pelvaro/json/payload.hpp"

namespace {

std::uint64_t wall_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

void remaining_length(std::vector<std::uint8_t>& out, std::size_t n) {
    do {
        std::uint8_t b = n % 128;
        n /= 128;
        if (n > 0) b |= 0x80;
        out.push_back(b);
    } while (n > 0);
}

void put_string(std::vector<std::uint8_t>& out, std::string_view s) {
    out.push_back(static_cast<std::uint8_t>(s.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(s.size() & 0xFF));
    out.insert(out.end(), s.begin(), s.end());
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: lane_publisher PORT COUNT RATE_PER_S [TOPIC]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
    const double rate = std::atof(argv[3]);
    const std::string topic = argc > 4 ? argv[4] : "spBv1.0/bench/NDATA/E1";

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        return 1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::vector<std::uint8_t> connect_body;
    put_string(connect_body, "MQTT");
    connect_body.insert(connect_body.end(), {4, 0x02, 0, 60});  // 3.1.1, clean session, keepalive 60 s
    put_string(connect_body, "lane-publisher-" + std::to_string(::getpid()));
    std::vector<std::uint8_t> pkt{0x10};
    remaining_length(pkt, connect_body.size());
    pkt.insert(pkt.end(), connect_body.begin(), connect_body.end());
    if (!write_all(fd, pkt.data(), pkt.size())) return 1;
    std::uint8_t connack[4];
    if (::recv(fd, connack, 4, MSG_WAITALL) != 4 || connack[0] != 0x20 || connack[3] != 0) {
        std::fprintf(stderr, "no CONNACK\n");
        return 1;
    }
    // Drain whatever the broker sends (nothing at QoS 0) so it never blocks on us.
    std::thread([fd] {
        std::uint8_t buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }).detach();

    pelvaro::json::Payload p;
    p.metrics.resize(10);
    p.metrics[0].name = "pub_ns";
    p.metrics[0].datatype = 8;
    p.metrics[1].name = "n";
    p.metrics[1].datatype = 8;
    for (int i = 2; i < 10; ++i) {
        p.metrics[static_cast<std::size_t>(i)].name = "v" + std::to_string(i);
        p.metrics[static_cast<std::size_t>(i)].datatype = 10;
        p.metrics[static_cast<std::size_t>(i)].value = double{i * 0.5};
    }
    std::vector<std::uint8_t> payload, frame;
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::duration<double>(1.0 / rate);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (rate > 0) {
            const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         period * static_cast<double>(i));
            while (std::chrono::steady_clock::now() < due) {
            }
        }
        const std::uint64_t now = wall_ns();
        p.timestamp = now / 1'000'000;
        p.seq = i % 256;
        p.metrics[0].value = now;
        p.metrics[1].value = i;
        payload.clear();
        (void)pelvaro::json::encode_payload(p, payload);
        frame.assign({0x30});
        remaining_length(frame, 2 + topic.size() + payload.size());
        put_string(frame, topic);
        frame.insert(frame.end(), payload.begin(), payload.end());
        if (!write_all(fd, frame.data(), frame.size())) {
            std::fprintf(stderr, "send failed at %llu\n", static_cast<unsigned long long>(i));
            return 1;
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint8_t disconnect[2] = {0xE0, 0};
    write_all(fd, disconnect, 2);
    ::shutdown(fd, SHUT_WR);
    std::printf("published %llu messages in %.3f s (%.0f msg/s)\n", static_cast<unsigned long long>(count),
                secs, static_cast<double>(count) / secs);
    return 0;
}
