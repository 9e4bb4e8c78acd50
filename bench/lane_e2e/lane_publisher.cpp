// Load publisher for the end-to-end lane benchmark: one MQTT 3.1.1 connection (our own packets)
// sending COUNT messages on one topic, at a set rate or as fast as the broker takes them.
//   lane_publisher PORT COUNT RATE_PER_S [TOPIC] [KIND] [QOS]
// KIND:
//   sparkplug        Sparkplug B NDATA of 10 named metrics (the default); metric "pub_ns" carries the
//                    publish time (CLOCK_REALTIME, ns) and "n" the message number, so the receiving side
//                    can measure latency and find losses
//   sparkplug-alias  the same metrics by alias only, after one NBIRTH (on the topic with NDATA -> NBIRTH)
//                    that names them
//   text             the message number as plain text ("12345")
//   json             a flat JSON metric {"name":"n","value":12345,"timestamp":...,"dataType":"Int64"}
// RATE_PER_S 0 means as fast as possible: packets go out 256 to a write, so that the publisher is never
// what limits the broker. At QoS 1 the run ends when every PUBACK is in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pelvaro/sparkplug/datatype.hpp"
#include "pelvaro/sparkplug/payload.hpp"

namespace {

enum class Kind { sparkplug, sparkplug_alias, text, json };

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

// Appends one PUBLISH packet to `out`.
void put_publish(std::vector<std::uint8_t>& out, std::string_view topic,
                 std::span<const std::uint8_t> payload, int qos, std::uint16_t id) {
    out.push_back(static_cast<std::uint8_t>(0x30 | (qos << 1)));
    remaining_length(out, 2 + topic.size() + (qos != 0 ? 2 : 0) + payload.size());
    put_string(out, topic);
    if (qos != 0) {
        out.push_back(static_cast<std::uint8_t>(id >> 8));
        out.push_back(static_cast<std::uint8_t>(id));
    }
    out.insert(out.end(), payload.begin(), payload.end());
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

bool parse_kind(std::string_view s, Kind& k) {
    if (s == "sparkplug") {
        k = Kind::sparkplug;
    } else if (s == "sparkplug-alias") {
        k = Kind::sparkplug_alias;
    } else if (s == "text") {
        k = Kind::text;
    } else if (s == "json") {
        k = Kind::json;
    } else {
        return false;
    }
    return true;
}

// The payloads of one kind; message i gets number i and the publish time.
class Payloads {
  public:
    explicit Payloads(Kind kind) : kind_(kind) {
        static constexpr const char* kNames[10] = {"pub_ns", "n",  "v2", "v3", "v4",
                                                   "v5",     "v6", "v7", "v8", "v9"};
        p_.metrics.resize(10);
        for (std::size_t i = 0; i < 10; ++i) {
            auto& m = p_.metrics[i];
            m.name = kNames[i];
            m.alias = i + 1;
            m.datatype = i < 2 ? pelvaro::sparkplug::datatype::uint64 : pelvaro::sparkplug::datatype::float64;
            if (i >= 2) m.value = double(static_cast<double>(i) * 0.5);
        }
    }

    // The NBIRTH that names the aliases (sparkplug-alias only).
    std::vector<std::uint8_t> birth() {
        fill(0, wall_ns());
        std::vector<std::uint8_t> out;
        (void)pelvaro::sparkplug::encode_payload(p_, out);
        return out;
    }

    std::span<const std::uint8_t> make(std::uint64_t i, std::uint64_t now) {
        out_.clear();
        switch (kind_) {
            case Kind::text: {
                const std::string s = std::to_string(i);
                out_.assign(s.begin(), s.end());
                break;
            }
            case Kind::json: {
                char b[160];
                const int n = std::snprintf(b, sizeof b,
                                            "{\"name\":\"n\",\"value\":%llu,\"timestamp\":%llu,\"dataType\":"
                                            "\"Int64\"}",
                                            static_cast<unsigned long long>(i),
                                            static_cast<unsigned long long>(now / 1'000'000));
                out_.assign(b, b + n);
                break;
            }
            case Kind::sparkplug:
            case Kind::sparkplug_alias:
                fill(i, now);
                if (kind_ == Kind::sparkplug_alias && i == 0) {
                    for (auto& m : p_.metrics) m.name.reset();
                }
                (void)pelvaro::sparkplug::encode_payload(p_, out_);
                break;
        }
        return out_;
    }

  private:
    void fill(std::uint64_t i, std::uint64_t now) {
        p_.timestamp = now / 1'000'000;
        p_.seq = i % 256;
        p_.metrics[0].value = now;
        p_.metrics[1].value = i;
    }

    Kind kind_;
    pelvaro::sparkplug::Payload p_;
    std::vector<std::uint8_t> out_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: lane_publisher PORT COUNT RATE_PER_S [TOPIC] [KIND] [QOS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
    const double rate = std::atof(argv[3]);
    const std::string topic = argc > 4 ? argv[4] : "spBv1.0/bench/NDATA/E1";
    Kind kind = Kind::sparkplug;
    if (argc > 5 && !parse_kind(argv[5], kind)) {
        std::fprintf(stderr, "unknown kind %s\n", argv[5]);
        return 2;
    }
    const int qos = argc > 6 ? std::atoi(argv[6]) : 0;
    if (qos != 0 && qos != 1) {
        std::fprintf(stderr, "QoS 0 or 1\n");
        return 2;
    }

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
    // Reads whatever the broker sends so it never blocks on us; at QoS 1 that is one 4-byte PUBACK per
    // message (the NBIRTH goes at QoS 0).
    std::atomic<std::uint64_t> acked{0};
    std::thread reader([fd, &acked] {
        std::uint8_t buf[1 << 16];
        std::uint64_t bytes = 0;
        ssize_t r;
        while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            bytes += static_cast<std::uint64_t>(r);
            acked.store(bytes / 4, std::memory_order_release);
        }
    });

    Payloads payloads(kind);
    std::vector<std::uint8_t> out;
    if (kind == Kind::sparkplug_alias) {
        std::string birth_topic = topic;
        if (const auto at = birth_topic.find("/NDATA/"); at != std::string::npos)
            birth_topic.replace(at, 7, "/NBIRTH/");
        const auto birth = payloads.birth();
        put_publish(out, birth_topic, birth, 0, 0);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::duration<double>(rate > 0 ? 1.0 / rate : 0.0);
    const std::size_t per_write = rate > 0 ? 1 : 256;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (rate > 0) {
            const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         period * static_cast<double>(i));
            while (std::chrono::steady_clock::now() < due) {
            }
        }
        put_publish(out, topic, payloads.make(i, wall_ns()), qos, static_cast<std::uint16_t>(i % 65535 + 1));
        if (out.size() >= per_write * 64 || (i + 1) % per_write == 0 || i + 1 == count) {
            if (!write_all(fd, out.data(), out.size())) {
                std::fprintf(stderr, "send failed at %llu\n", static_cast<unsigned long long>(i));
                return 1;
            }
            out.clear();
        }
    }
    if (qos == 1) {
        while (acked.load(std::memory_order_acquire) < count)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint8_t disconnect[2] = {0xE0, 0};
    write_all(fd, disconnect, 2);
    ::shutdown(fd, SHUT_WR);
    reader.join();
    std::printf("published %llu messages in %.3f s (%.0f msg/s)\n", static_cast<unsigned long long>(count),
                secs, static_cast<double>(count) / secs);
    return 0;
}
