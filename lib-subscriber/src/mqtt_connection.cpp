#include "pelvaro/subscriber/mqtt_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mqtt_wait.hpp"
#include "pelvaro/fd/fd.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/subscriber/mqtt_packets.hpp"
#include "pelvaro/tsc/counter.hpp"
#include "pelvaro/utf8/escape.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::subscriber {
namespace {

using detail::Clock;
using detail::set_nonblocking;
using detail::stop_requested;
using detail::stopped_error;
using detail::wait_for;

constexpr int kConnectTimeoutMs = 5'000;
constexpr auto kTlsReceiveTimeout = std::chrono::seconds(5);
constexpr std::string_view kStopped = "stopped";
// A write that finds the socket buffer full waits this long for room, so that a packet is never
// left half-written on the wire.
constexpr int kWriteStallTimeoutMs = 5'000;

// One resolved address, copied out of the resolver's list.
struct Address {
    sockaddr_storage sa{};
    socklen_t len = 0;
    int family = 0;
    int socktype = 0;
    int protocol = 0;
};

using Fd = fd::UniqueFd;

struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};

// Names a test resolves itself, each to its numeric addresses in order.
std::mutex resolve_mu;
std::map<std::string, std::vector<std::string>, std::less<>> fixed_addresses;

IoError resolve_error(int rc) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return IoError::other("could not resolve to any addresses");
    if (rc == EAI_SYSTEM) return IoError::from_errno(errno);
    return IoError::other(gai_strerror(rc));
}

// Appends what `node` resolves to.
Result<void, IoError> resolve_into(const char* node, const std::string& port, int flags,
                                   std::vector<Address>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(node, port.c_str(), &hints, &res);
    if (rc != 0) return err(resolve_error(rc));
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address a;
        std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        a.family = ai->ai_family;
        a.socktype = ai->ai_socktype;
        a.protocol = ai->ai_protocol;
        out.push_back(a);
    }
    freeaddrinfo(res);
    return {};
}

Result<std::vector<Address>, IoError> resolve(const MqttConnectConfig& config) {
    const std::string port = std::to_string(config.port);
    std::vector<std::string> fixed;
    {
        std::lock_guard lock(resolve_mu);
        if (auto it = fixed_addresses.find(config.host); it != fixed_addresses.end()) fixed = it->second;
    }
    std::vector<Address> out;
    if (fixed.empty()) {
        if (auto r = resolve_into(config.host.c_str(), port, 0, out); !r) return err(std::move(r).error());
    }
    for (const auto& numeric : fixed) {
        if (auto r = resolve_into(numeric.c_str(), port, AI_NUMERICHOST | AI_NUMERICSERV, out); !r)
            return err(std::move(r).error());
    }
    if (out.empty()) return err(IoError::other("could not resolve to any addresses"));
    return out;
}

// No delay for small packets; TCP keepalive and a user time-out, so that a peer that vanished is
// noticed by TCP itself (idle, or with bytes of ours left unacknowledged).
Result<void, IoError> set_socket_options(int fd) {
    const int one = 1;
    const int idle = kTcpKeepIdleS, interval = kTcpKeepIntervalS, count = kTcpKeepCount;
    const unsigned user_timeout = kTcpUserTimeoutMs;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) != 0) {
        return err(IoError::from_errno(errno));
    }
    return {};
}

// Connects within `timeout_ms`; the socket comes back non-blocking.
Result<Fd, IoError> connect_bounded(const Address& to, int timeout_ms, const std::atomic<bool>* stop) {
    Fd fd(::socket(to.family, to.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, to.protocol));
    if (fd.get() < 0) return err(IoError::from_errno(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.sa), to.len) == 0) return fd;
    if (errno != EINPROGRESS) return err(IoError::from_errno(errno));
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto ready = wait_for(fd.get(), POLLOUT, deadline, stop);
        if (!ready) return err(std::move(ready).error());
        if (!*ready) return err(IoError::from_errno(ETIMEDOUT));
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
            return err(IoError::from_errno(errno));
        if (so_error != 0) return err(IoError::from_errno(so_error));
        return fd;
    }
}

// What the TLS attempt saw of the peer: the first byte it sent, if any.
struct PeerBytes {
    bool any = false;
    std::uint8_t first = 0;
};

long record_first_byte(BIO* b, int oper, const char* argp, size_t, int, long, int ret, size_t* processed) {
    if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed != nullptr && *processed > 0) {
        auto* seen = reinterpret_cast<PeerBytes*>(BIO_get_callback_arg(b));
        if (seen != nullptr && !seen->any) {
            seen->any = true;
            seen->first = static_cast<std::uint8_t>(argp[0]);
        }
    }
    return ret;
}

std::string hex2(std::uint8_t v) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", v);
    return b;
}

std::string tls_error_text(SSL* ssl) {
    std::string text;
    if (ssl != nullptr) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
        }
    }
    if (text.empty()) {
        const unsigned long e = ERR_peek_last_error();
        if (e != 0) {
            const char* reason = ERR_reason_error_string(e);
            text = reason != nullptr ? reason : "handshake failed";
        } else {
            text = "handshake failed";
        }
    }
    ERR_clear_error();
    return text;
}

// Where a TLS handshake completed in this process: the brokers' host texts with their port, and every
// address with its port that such a name resolved to when its handshake completed, whatever name leads
// there later. Either one keeps a later connect from falling back to plain TCP.
std::mutex tls_mu;
std::set<std::string> tls_hosts;
std::set<std::string> tls_addresses;

// "127.0.0.1:8883", "[::1]:8883"; an IPv4 address reached through IPv6 as IPv4.
std::string address_key(const Address& to) {
    sockaddr_storage sa = to.sa;
    socklen_t len = to.len;
    if (sa.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_port = v6.sin6_port;
            std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
            std::memset(&sa, 0, sizeof sa);
            std::memcpy(&sa, &v4, sizeof v4);
            len = sizeof v4;
        }
    }
    char host[NI_MAXHOST] = "";
    char port[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return {};
    }
    return sa.ss_family == AF_INET6 ? '[' + std::string(host) + "]:" + port : std::string(host) + ':' + port;
}

bool spoke_tls(const MqttConnectConfig& config) {
    std::lock_guard lock(tls_mu);
    return tls_hosts.contains(broker_key(config));
}

bool spoke_tls(const Address& to) {
    const std::string key = address_key(to);
    std::lock_guard lock(tls_mu);
    return !key.empty() && tls_addresses.contains(key);
}

// The name and all its addresses, not only the one the handshake used: the same broker is then never
// reached in plain TCP at another of them.
void remember_tls(const MqttConnectConfig& config, const std::vector<Address>& addresses) {
    std::vector<std::string> keys;
    for (const auto& a : addresses) {
        if (std::string key = address_key(a); !key.empty()) keys.push_back(std::move(key));
    }
    std::lock_guard lock(tls_mu);
    tls_hosts.insert(broker_key(config));
    tls_addresses.insert(keys.begin(), keys.end());
}

std::string no_plain_text(const std::string& why) {
    return "the TLS handshake did not complete (" + why +
           "); this broker spoke TLS before, so no plain TCP connect follows";
}

// Outcome of the TLS attempt at one address: a stream; no TCP connection there (no answer to whether the
// broker speaks TLS); a connected peer that does not speak TLS (the only ground for plain TCP); a TLS
// failure; or a stop.
struct TlsAttempt {
    enum class Outcome { Connected, Unreachable, NotTls, Failed, Stopped } outcome;
    MqttStream stream;
    std::string error;
};

TlsAttempt try_tls(const MqttConnectConfig& config, const Address& to, const std::atomic<bool>* stop) {
    auto not_tls = [](std::string why) {
        return TlsAttempt{TlsAttempt::Outcome::NotTls, {}, std::move(why)};
    };
    auto unreachable = [](std::string why) {
        return TlsAttempt{TlsAttempt::Outcome::Unreachable, {}, std::move(why)};
    };
    auto connected = connect_bounded(to, kConnectTimeoutMs, stop);
    if (!connected) {
        if (stop_requested(stop)) return {TlsAttempt::Outcome::Stopped, {}, {}};
        return unreachable(connected.error().message);
    }
    Fd fd = std::move(*connected);
    if (auto o = set_socket_options(fd.get()); !o) return unreachable(o.error().message);

    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return {TlsAttempt::Outcome::Failed, {}, tls_error_text(nullptr)};
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The system store (SSL_CERT_FILE / SSL_CERT_DIR when set).
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return {TlsAttempt::Outcome::Failed, {}, tls_error_text(nullptr)};
    }
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) return {TlsAttempt::Outcome::Failed, {}, tls_error_text(nullptr)};

    in6_addr ip6{};
    in_addr ip4{};
    const bool is_ip = inet_pton(AF_INET, config.host.c_str(), &ip4) == 1 ||
                       inet_pton(AF_INET6, config.host.c_str(), &ip6) == 1;
    if (is_ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), config.host.c_str()) != 1) {
            return {TlsAttempt::Outcome::Failed, {}, "invalid server name"};
        }
    } else {
        if (SSL_set_tlsext_host_name(ssl.get(), config.host.c_str()) != 1 ||
            SSL_set1_host(ssl.get(), config.host.c_str()) != 1) {
            return {TlsAttempt::Outcome::Failed, {}, "invalid server name"};
        }
    }
    if (SSL_set_fd(ssl.get(), fd.get()) != 1)
        return {TlsAttempt::Outcome::Failed, {}, tls_error_text(nullptr)};

    PeerBytes seen;
    BIO* rbio = SSL_get_rbio(ssl.get());
    BIO_set_callback_arg(rbio, reinterpret_cast<char*>(&seen));
    BIO_set_callback_ex(rbio, &record_first_byte);

    // The socket stays non-blocking: each wait for the peer is bounded (5 s) and watches the stop flag.
    int rc = 0;
    bool stopped = false;
    bool timed_out = false;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        rc = SSL_connect(ssl.get());
        if (rc == 1) break;
        const int e = SSL_get_error(ssl.get(), rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
        auto ready = wait_for(fd.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                              Clock::now() + kTlsReceiveTimeout, stop);
        if (!ready || !*ready) {
            stopped = !ready && stop_requested(stop);
            timed_out = ready && !*ready;
            rc = -1;
            break;
        }
    }
    BIO_set_callback_ex(rbio, nullptr);
    BIO_set_callback_arg(rbio, nullptr);
    if (stopped) return {TlsAttempt::Outcome::Stopped, {}, {}};

    if (rc != 1) {
        // Nothing came back (closed, reset, timed out) or what came back is no TLS record (0x14 to
        // 0x17): the broker does not speak TLS. Anything else is a TLS failure and never a reason to
        // send the credentials in the clear.
        if (!seen.any || seen.first < 0x14 || seen.first > 0x17) {
            const int e = errno;
            ERR_clear_error();
            if (!seen.any && timed_out) return not_tls("no answer within 5 s");
            if (!seen.any) return not_tls(e != 0 ? std::strerror(e) : "closed by the broker");
            return not_tls("the broker's answer is no TLS record");
        }
        return {TlsAttempt::Outcome::Failed, {}, tls_error_text(ssl.get())};
    }
    return {TlsAttempt::Outcome::Connected, MqttStream(fd.release(), ssl.release()), {}};
}

// Plain TCP at the address whose peer took the connection and then showed that it does not speak TLS
// (`why`); no other address, whose peer was never asked.
Result<MqttStream, MqttError> connect_plain(const MqttConnectConfig& config, const Address& to,
                                            const std::string& why, const std::atomic<bool>* stop) {
    // Another lane may have completed TLS with this broker in the meantime.
    if (spoke_tls(config) || spoke_tls(to)) return err(MqttError::tls(no_plain_text(why)));
    auto fd = connect_bounded(to, kConnectTimeoutMs, stop);
    if (!fd) return err(MqttError::io(std::move(fd).error()));
    if (auto r = set_socket_options(fd->get()); !r) return err(MqttError::io(std::move(r).error()));
    return MqttStream(fd->release(), nullptr);
}

Result<void, IoError> wait_writable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return err(IoError::from_errno(EAGAIN));
        pollfd p{fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc > 0) return {};
        if (rc < 0 && errno != EINTR) return err(IoError::from_errno(errno));
    }
}

IoError ssl_io_error(SSL* ssl, int rc) {
    const int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return IoError::from_errno(EAGAIN);
    if (e == SSL_ERROR_SYSCALL && errno != 0) {
        ERR_clear_error();
        return IoError::from_errno(errno);
    }
    std::string text = tls_error_text(nullptr);
    return IoError::other(text);
}

}  // namespace

namespace detail {

bool stop_requested(const std::atomic<bool>* stop) noexcept {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

IoError stopped_error() {
    return IoError{ECANCELED, std::string(kStopped)};
}

Result<void, IoError> set_nonblocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return err(IoError::from_errno(errno));
    const int next = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (next != flags && fcntl(fd, F_SETFL, next) < 0) return err(IoError::from_errno(errno));
    return {};
}

Result<bool, IoError> wait_for(int fd, short events, Clock::time_point deadline,
                               const std::atomic<bool>* stop) {
    for (;;) {
        if (stop_requested(stop)) return err(stopped_error());
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kStopPollMs)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return err(IoError::from_errno(errno));
    }
}

}  // namespace detail

IoError IoError::from_errno(int e) {
    return IoError{e, std::strerror(e)};
}

bool IoError::would_block() const noexcept {
    // ETIMEDOUT on a non-blocking socket is the kernel giving the connection up (TCP keepalive or user
    // time-out), not an empty socket.
    return code == EAGAIN || code == EWOULDBLOCK;
}

std::string MqttError::display() const {
    switch (kind_) {
        case Kind::Tls:
            return "TLS error: " + detail_;
        case Kind::Io:
            return "IO error: " + detail_;
        case Kind::ConnectionRefused:
            return "Connection refused with code: " + std::to_string(code_) +
                   (detail_.empty() ? std::string() : " (" + detail_ + ")");
        case Kind::SubscribeFailed:
            return "Subscribe failed";
        case Kind::Protocol:
            return "Protocol error: " + detail_;
        case Kind::Disconnected:
            return "Broker sent DISCONNECT (reason=0x" + hex2(code_) + " " +
                   std::string(disconnect_reason_name(code_)) + (detail_.empty() ? ")" : "): " + detail_);
    }
    return {};
}

MqttStream::MqttStream(MqttStream&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), tls_(std::exchange(o.tls_, nullptr)) {}

MqttStream& MqttStream::operator=(MqttStream&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
        tls_ = std::exchange(o.tls_, nullptr);
    }
    return *this;
}

MqttStream::~MqttStream() {
    close();
}

void MqttStream::close() noexcept {
    if (tls_ != nullptr) SSL_free(tls_);
    tls_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void set_resolved_addresses_for_tests(const std::string& host, std::vector<std::string> numeric_addresses) {
    std::lock_guard lock(resolve_mu);
    if (numeric_addresses.empty()) {
        fixed_addresses.erase(host);
    } else {
        fixed_addresses[host] = std::move(numeric_addresses);
    }
}

bool is_stopped(const MqttError& e) noexcept {
    return e.kind() == MqttError::Kind::Io && e.detail() == kStopped;
}

Result<MqttStream, MqttError> connect_broker(const MqttConnectConfig& config, const std::atomic<bool>* stop) {
    // TLS is asked at each address in turn until a TCP connection is made: a refused, unreachable or silent
    // address says nothing about TLS. Plain TCP follows only at the address whose peer took the connection
    // and then showed that it does not speak TLS, and never for a broker that has spoken TLS before (by
    // this name, or at one of its addresses by any name): a reset or a silence is then a failed connect,
    // never a reason to send the credentials in the clear.
    auto addrs = resolve(config);
    if (!addrs) return err(MqttError::io(std::move(addrs).error()));
    // Addresses where TLS completed are asked first.
    std::stable_partition(addrs->begin(), addrs->end(), [](const Address& a) { return spoke_tls(a); });
    const bool tls_known = spoke_tls(config) || spoke_tls(addrs->front());

    for (std::size_t i = 0; i < addrs->size(); ++i) {
        const Address& to = (*addrs)[i];
        if (stop_requested(stop)) return err(MqttError::io(stopped_error()));
        TlsAttempt tls = try_tls(config, to, stop);
        switch (tls.outcome) {
            case TlsAttempt::Outcome::Stopped:
                return err(MqttError::io(stopped_error()));
            case TlsAttempt::Outcome::Connected:
                remember_tls(config, *addrs);
                log::linef("[MQTT] TLS auto-detected for %s:%u", utf8::escape_control(config.host).c_str(),
                           static_cast<unsigned>(config.port));
                return std::move(tls.stream);
            case TlsAttempt::Outcome::Failed:
                return err(MqttError::tls(std::move(tls.error)));
            case TlsAttempt::Outcome::Unreachable:
                if (i + 1 < addrs->size()) continue;
                // No address took the connection: nothing was learnt, nothing goes out in the clear.
                if (tls_known) return err(MqttError::tls(no_plain_text(tls.error)));
                return err(MqttError::io(IoError::other(std::move(tls.error))));
            case TlsAttempt::Outcome::NotTls:
                if (tls_known) return err(MqttError::tls(no_plain_text(tls.error)));
                return connect_plain(config, to, tls.error, stop);
        }
    }
    return err(MqttError::io(IoError::other("could not resolve to any addresses")));
}

std::string shown_broker_text(std::string_view text) {
    return utf8::escape_control_cut(text, kBrokerTextShown);
}

std::string shown_broker_text(std::span<const std::uint8_t> text) {
    return shown_broker_text(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

Result<void, IoError> stream_write_all(MqttStream& stream, std::span<const std::uint8_t> bytes) {
    if (!stream.is_open()) return err(IoError::from_errno(EBADF));
    std::optional<Clock::time_point> stall_deadline;
    auto stalled = [&]() -> Result<void, IoError> {
        if (!stall_deadline) stall_deadline = Clock::now() + std::chrono::milliseconds(kWriteStallTimeoutMs);
        return wait_writable(stream.fd(), *stall_deadline);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t left = bytes.size() - done;
        if (stream.is_tls()) {
            ERR_clear_error();
            errno = 0;
            const int n = SSL_write(stream.tls(), bytes.data() + done,
                                    static_cast<int>(std::min<std::size_t>(left, 1 << 30)));
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            const int e = SSL_get_error(stream.tls(), n);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                if (auto w = stalled(); !w) return w;
                continue;
            }
            if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            if (e == SSL_ERROR_ZERO_RETURN) return err(IoError::other("failed to write whole buffer"));
            return err(ssl_io_error(stream.tls(), n));
        }
        const ssize_t n = ::send(stream.fd(), bytes.data() + done, left, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return err(IoError::other("failed to write whole buffer"));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto w = stalled(); !w) return w;
            continue;
        }
        return err(IoError::from_errno(errno));
    }
    return {};
}

Result<std::size_t, IoError> stream_read(MqttStream& stream, std::span<std::uint8_t> buf) {
    if (!stream.is_open()) return err(IoError::from_errno(EBADF));
    if (buf.empty()) return std::size_t{0};
    if (stream.is_tls()) {
        ERR_clear_error();
        errno = 0;
        const int n =
            SSL_read(stream.tls(), buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30)));
        if (n > 0) return static_cast<std::size_t>(n);
        const int e = SSL_get_error(stream.tls(), n);
        if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
        if (e == SSL_ERROR_SYSCALL && errno == 0) return std::size_t{0};
        return err(ssl_io_error(stream.tls(), n));
    }
    for (;;) {
        const ssize_t n = ::recv(stream.fd(), buf.data(), buf.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return err(IoError::from_errno(errno));
    }
}

bool stream_has_unread(const MqttStream& stream) noexcept {
    if (!stream.is_open()) return false;
    if (stream.is_tls() && SSL_pending(stream.tls()) > 0) return true;
    int n = 0;
    return ::ioctl(stream.fd(), FIONREAD, &n) == 0 && n > 0;
}

Result<void, IoError> stream_flush(MqttStream& stream) {
    // SSL_write hands every record to the socket before it returns; nothing stays buffered in the
    // TLS layer, and a plain socket has no buffer of ours.
    if (!stream.is_open()) return err(IoError::from_errno(EBADF));
    return {};
}

void warn_oversize(TruncationStats& stats, std::string_view kind, std::span<const std::uint8_t> topic,
                   std::uint64_t actual, std::uint64_t max) {
    const std::uint64_t now = tsc::counter_now();
    if (now < stats.last_warning || now - stats.last_warning <= tsc::counter_frequency()) return;
    const auto head = topic.first(std::min<std::size_t>(topic.size(), 100));
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    const std::string shown = utf8::valid(text) ? utf8::escape_control(text) : "<invalid utf8>";
    log::linef(
        "[%.*s] topic=%.*s actual_bytes=%llu max_bytes=%llu (totals: topic_truncations=%llu, "
        "payload_skips=%llu)",
        static_cast<int>(kind.size()), kind.data(), static_cast<int>(shown.size()), shown.data(),
        static_cast<unsigned long long>(actual), static_cast<unsigned long long>(max),
        static_cast<unsigned long long>(stats.topic_truncations),
        static_cast<unsigned long long>(stats.payload_skips));
    stats.last_warning = now;
}

}  // namespace pelvaro::subscriber
