// Test peers for the MQTT client: a private mosquitto on a free loopback port, a scripted fake broker,
// a tiny raw publisher and a test CA made with the openssl command.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base128.hpp"

extern char** environ;

namespace mqtt_test {

using Bytes = std::vector<std::uint8_t>;

inline std::filesystem::path temp_dir(const std::string& tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("pelvaro-" + tag + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

inline int listen_loopback(std::uint16_t port = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener on a numeric address ("127.0.0.1", "::1") and port; -1 when it cannot bind.
inline int listen_on(const std::string& ip, std::uint16_t port) {
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&sa); inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
               inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        return -1;
    }
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::uint16_t local_port(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
}

// A port free on 127.0.0.1 and on ::1 (where the machine has it), never handed out before in this
// process. It is chosen below the kernel's ephemeral range: a port from that range, once free, can be taken
// at any moment by another process binding port 0 or connecting out, and tests here stop a listener and
// start another on the same port. Outside the range, only another such pick could take it.
inline std::uint16_t free_port() {
    static std::mutex mu;
    static std::vector<std::uint16_t> handed_out;
    static std::mt19937 gen{std::random_device{}()};
    std::lock_guard lock(mu);
    int ephemeral_low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral_low;
    const int v6 = listen_on("::1", 0);
    const bool has_v6 = v6 >= 0;
    if (has_v6) ::close(v6);
    const auto usable = [&](std::uint16_t p) {
        if (std::find(handed_out.begin(), handed_out.end(), p) != handed_out.end()) return false;
        const int a = listen_on("127.0.0.1", p);
        if (a < 0) return false;
        const int b = has_v6 ? listen_on("::1", p) : -1;
        ::close(a);
        if (b >= 0) ::close(b);
        return !has_v6 || b >= 0;
    };
    constexpr int kLowest = 10000;
    if (ephemeral_low - kLowest >= 1000) {
        std::uniform_int_distribution<int> pick(kLowest, ephemeral_low - 1);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const auto p = static_cast<std::uint16_t>(pick(gen));
            if (usable(p)) {
                handed_out.push_back(p);
                return p;
            }
        }
    }
    // No room below the range: the kernel's choice.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = listen_loopback();
        const std::uint16_t p = local_port(fd);
        ::close(fd);
        if (usable(p)) {
            handed_out.push_back(p);
            return p;
        }
    }
    return 0;
}

inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Polls `done` until it holds, at most `bound` (generous: a loaded machine is slow, never this slow).
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
inline bool write_all(int fd, const Bytes& b) {
    return write_all(fd, b.data(), b.size());
}

// Reads exactly n bytes within timeout_ms.
inline bool read_exact(int fd, std::uint8_t* p, std::size_t n, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (n > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return false;
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// One whole MQTT packet, or nothing on close/time-out.
inline std::optional<Bytes> read_packet(int fd, int timeout_ms = 5000) {
    Bytes pkt(1);
    if (!read_exact(fd, pkt.data(), 1, timeout_ms)) return std::nullopt;
    std::uint64_t len = 0;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t b;
        if (!read_exact(fd, &b, 1, timeout_ms)) return std::nullopt;
        pkt.push_back(b);
        len |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if ((b & 0x80) == 0) break;
    }
    const std::size_t head = pkt.size();
    pkt.resize(head + len);
    if (len > 0 && !read_exact(fd, pkt.data() + head, len, timeout_ms)) return std::nullopt;
    return pkt;
}

// An MQTT remaining length (or 5.0 property length).
inline void put_len(Bytes& out, std::uint64_t v) {
    test_support::append_base128(out, v);
}

// A PUBLISH as a broker sends it.
inline Bytes publish_packet(const std::string& topic, const Bytes& payload, int qos = 0, std::uint16_t id = 1,
                            bool mqtt5 = true, bool retain = false) {
    Bytes body;
    body.push_back(static_cast<std::uint8_t>(topic.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(topic.size()));
    body.insert(body.end(), topic.begin(), topic.end());
    if (qos != 0) {
        body.push_back(static_cast<std::uint8_t>(id >> 8));
        body.push_back(static_cast<std::uint8_t>(id));
    }
    if (mqtt5) body.push_back(0);
    body.insert(body.end(), payload.begin(), payload.end());
    Bytes pkt{static_cast<std::uint8_t>(0x30 | (qos << 1) | (retain ? 1 : 0))};
    put_len(pkt, body.size());
    pkt.insert(pkt.end(), body.begin(), body.end());
    return pkt;
}

// A 5.0 packet of type `first` whose variable header `head` is followed by `props` and a user property
// padded so that the whole packet is at least `total` bytes long (exactly, where the lengths allow), then
// `tail`.
inline Bytes padded_packet(std::uint8_t first, const Bytes& head, const Bytes& props, std::size_t total,
                           const Bytes& tail = {}) {
    // Start just below the padding needed: the fixed header and the property length take 1 to 9 bytes.
    const std::size_t overhead = 1 + 4 + head.size() + 4 + props.size() + 6 + tail.size();
    for (std::size_t pad = total > overhead ? total - overhead : 0;; ++pad) {
        Bytes block = props;
        block.insert(block.end(), {0x26, 0x00, 0x01, 'k', static_cast<std::uint8_t>(pad >> 8),
                                   static_cast<std::uint8_t>(pad)});
        block.insert(block.end(), pad, 'v');
        Bytes body = head;
        put_len(body, block.size());
        body.insert(body.end(), block.begin(), block.end());
        body.insert(body.end(), tail.begin(), tail.end());
        Bytes pkt{first};
        put_len(pkt, body.size());
        pkt.insert(pkt.end(), body.begin(), body.end());
        if (pkt.size() >= total) return pkt;
    }
}

inline Bytes text_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A broker played by a script: each accepted MQTT connection runs `script(fd, index)` on the broker's
// thread. A connection that opens with a TLS hello is closed at once, as a plain listener does.
class FakeBroker {
  public:
    using Script = std::function<void(int fd, int index)>;
    explicit FakeBroker(Script script) : FakeBroker(std::move(script), "127.0.0.1", 0) {}
    // On a given numeric address and port.
    FakeBroker(Script script, const std::string& ip, std::uint16_t port) : script_(std::move(script)) {
        listen_fd_ = listen_on(ip, port);
        if (listen_fd_ < 0) {
            // On standard output: a test may be capturing standard error.
            std::printf("FakeBroker: cannot listen on %s port %u: %s\n", ip.c_str(), unsigned{port},
                        std::strerror(errno));
            std::fflush(stdout);
            std::abort();
        }
        port_ = local_port(listen_fd_);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeBroker() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    std::uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    int tls_hellos() const { return tls_hellos_.load(); }
    // Steady-clock times at which MQTT connections were accepted.
    std::vector<std::chrono::steady_clock::time_point> accept_times() {
        std::lock_guard l(mu_);
        return accept_times_;
    }

  private:
    void loop() {
        while (!stop_) {
            pollfd pf{listen_fd_, POLLIN, 0};
            if (::poll(&pf, 1, 50) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // The client speaks first, a TLS hello or CONNECT; under an emulator its first TLS attempt can
            // take seconds to build the hello, so its first byte is awaited for as long as a test may run.
            std::uint8_t first = 0;
            bool spoke = false;
            for (int waited = 0; !stop_ && !spoke && waited < 30'000; waited += 50) {
                pollfd cf{fd, POLLIN, 0};
                spoke = ::poll(&cf, 1, 50) > 0;
            }
            if (stop_) {
                ::close(fd);
                break;
            }
            if (spoke && ::recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16) {
                ++tls_hellos_;
                ::close(fd);
                continue;
            }
            const int index = connections_++;
            {
                std::lock_guard l(mu_);
                accept_times_.push_back(std::chrono::steady_clock::now());
            }
            script_(fd, index);
            ::close(fd);
        }
    }
    Script script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> tls_hellos_{0};
    std::mutex mu_;
    std::vector<std::chrono::steady_clock::time_point> accept_times_;
    std::thread thread_;
};

inline pid_t spawn(const std::vector<std::string>& argv, const std::string& out_file = "") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out_file.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Runs a command line to completion; its exit status.
inline int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

// A private mosquitto on a free loopback port (or on a given address and port); restartable on the
// same port.
class Mosquitto {
  public:
    struct Tls {
        std::string cafile, certfile, keyfile;
    };
    explicit Mosquitto(std::optional<Tls> tls = std::nullopt, std::string extra = "")
        : dir_(temp_dir("mosq")), tls_(std::move(tls)), extra_(std::move(extra)) {
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port_ = free_port();
            start();
        }
    }
    Mosquitto(std::optional<Tls> tls, std::string address, std::uint16_t port)
        : dir_(temp_dir("mosq")), tls_(std::move(tls)), address_(std::move(address)), port_(port) {
        start();
    }
    ~Mosquitto() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::uint16_t port() const { return port_; }
    bool running() const { return pid_ > 0; }
    std::string log() const {
        std::ifstream in(dir_ / "mosquitto.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    // Starts again on the same port.
    bool start() {
        const auto conf = dir_ / "mosquitto.conf";
        {
            std::ofstream c(conf);
            c << "listener " << port_ << " " << address_ << "\n"
              << "allow_anonymous true\npersistence false\nlog_dest stderr\nlog_type error\nlog_type "
                 "warning\n"
              << "log_type notice\nlog_type information\nconnection_messages true\nuser root\n";
            if (tls_) {
                c << "cafile " << tls_->cafile << "\ncertfile " << tls_->certfile << "\nkeyfile "
                  << tls_->keyfile << "\n";
            }
            c << extra_;
        }
        pid_ = spawn({"mosquitto", "-c", conf.string()}, (dir_ / "mosquitto.log").string());
        if (pid_ <= 0) return false;
        // Until it listens, or gives up; 30 s for a loaded machine.
        for (int i = 0; i < 1200; ++i) {
            if (connectable()) return true;
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        stop();
        return false;
    }

  private:
    bool connectable() const {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* res = nullptr;
        if (getaddrinfo(address_.c_str(), std::to_string(port_).c_str(), &hints, &res) != 0) return false;
        const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
        ::close(fd);
        freeaddrinfo(res);
        return ok;
    }

    std::filesystem::path dir_;
    std::optional<Tls> tls_;
    std::string extra_;
    std::string address_ = "127.0.0.1";
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// A CA and a server certificate for 127.0.0.1 (or the subjectAltName given) signed by it, made with the
// openssl command.
struct TestPki {
    std::filesystem::path dir;
    std::string ca, server_cert, server_key;

    static std::optional<TestPki> make(const std::string& tag, const std::string& alt_name = "IP:127.0.0.1") {
        TestPki p;
        p.dir = temp_dir(tag);
        const std::string d = p.dir.string();
        p.ca = d + "/ca.pem";
        p.server_cert = d + "/server.pem";
        p.server_key = d + "/server.key";
        const std::string q = " >/dev/null 2>&1";
        if (run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=pelvaro-test-ca -keyout " + d +
                "/ca.key -out " + p.ca + q) != 0)
            return std::nullopt;
        std::ofstream(d + "/ext.cnf") << "subjectAltName=" << alt_name << "\n";
        if (run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + p.server_key + " -out " +
                d + "/server.csr" + q) != 0)
            return std::nullopt;
        if (run("openssl x509 -req -in " + d + "/server.csr -CA " + p.ca + " -CAkey " + d +
                "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + p.server_cert + q) != 0)
            return std::nullopt;
        return p;
    }
};

}  // namespace mqtt_test
