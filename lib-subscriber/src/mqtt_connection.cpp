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
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "pelvaro/console/table.hpp"
#include "pelvaro/fd/fd.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/subscriber/mqtt_packets.hpp"
#include "pelvaro/tsc/counter.hpp"

namespace pelvaro::subscriber {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 5'000;
constexpr int kTlsReceiveTimeoutS = 5;
constexpr int kHandshakeReceiveTimeoutS = 10;
constexpr auto kSubackDeadline = std::chrono::seconds(10);
// A write that finds the socket buffer full waits this long for room, so that a packet is never
// left half-written on the wire.
constexpr int kWriteStallTimeoutMs = 5'000;

struct AddrInfoFree {
    void operator()(addrinfo* a) const noexcept { freeaddrinfo(a); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

using Fd = fd::UniqueFd;

struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};

Result<AddrList, IoError> resolve(const MqttConnectConfig& config) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(config.port);
    const int rc = getaddrinfo(config.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        if (rc == EAI_NONAME || rc == EAI_NODATA) {
            return err(IoError::other("could not resolve to any addresses"));
        }
        if (rc == EAI_SYSTEM) return err(IoError::from_errno(errno));
        return err(IoError::other(gai_strerror(rc)));
    }
    AddrList list(res);
    if (!list) return err(IoError::other("could not resolve to any addresses"));
    return list;
}

Result<void, IoError> set_nonblocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return err(IoError::from_errno(errno));
    const int next = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (next != flags && fcntl(fd, F_SETFL, next) < 0) return err(IoError::from_errno(errno));
    return {};
}

Result<void, IoError> set_receive_timeout(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return err(IoError::from_errno(errno));
    return {};
}

Result<void, IoError> set_nodelay(int fd) {
    const int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return err(IoError::from_errno(errno));
    return {};
}

// Connects within `timeout_ms`; the socket comes back non-blocking.
Result<Fd, IoError> connect_bounded(const addrinfo* ai, int timeout_ms) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) return err(IoError::from_errno(errno));
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) return err(IoError::from_errno(errno));
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return err(IoError::from_errno(ETIMEDOUT));
        pollfd p{fd.get(), POLLOUT, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return err(IoError::from_errno(errno));
        }
        if (rc == 0) continue;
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

// Outcome of the TLS attempt: a stream, "not a TLS broker" (go plain), or a TLS failure.
struct TlsAttempt {
    enum class Outcome { Connected, NotTls, Failed } outcome;
    MqttStream stream;
    std::string error;
};

TlsAttempt try_tls(const MqttConnectConfig& config, const addrinfo* ai) {
    auto not_tls = [] { return TlsAttempt{TlsAttempt::Outcome::NotTls, {}, {}}; };
    auto connected = connect_bounded(ai, kConnectTimeoutMs);
    if (!connected) return not_tls();
    Fd fd = std::move(*connected);
    if (!set_nonblocking(fd.get(), false) || !set_nodelay(fd.get()) ||
        !set_receive_timeout(fd.get(), kTlsReceiveTimeoutS)) {
        return not_tls();
    }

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

    const int rc = SSL_connect(ssl.get());
    BIO_set_callback_ex(rbio, nullptr);
    BIO_set_callback_arg(rbio, nullptr);

    if (rc != 1) {
        // Nothing came back (closed, reset, timed out) or what came back is no TLS record (0x14 to
        // 0x17): the broker does not speak TLS. Anything else is a TLS failure and never a reason to
        // send the credentials in the clear.
        if (!seen.any || seen.first < 0x14 || seen.first > 0x17) {
            ERR_clear_error();
            return not_tls();
        }
        return {TlsAttempt::Outcome::Failed, {}, tls_error_text(ssl.get())};
    }
    if (!set_receive_timeout(fd.get(), 0) || !set_nonblocking(fd.get(), true)) {
        return {TlsAttempt::Outcome::Failed, {}, "socket option failed after handshake"};
    }
    return {TlsAttempt::Outcome::Connected, MqttStream(fd.release(), ssl.release()), {}};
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

std::string hex2(std::uint8_t v) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", v);
    return b;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<void, MqttError> write_and_flush(MqttStream& stream, std::span<const std::uint8_t> bytes) {
    if (auto w = stream_write_all(stream, bytes); !w) return err(MqttError::io(std::move(w).error()));
    if (auto f = stream_flush(stream); !f) return err(MqttError::io(std::move(f).error()));
    return {};
}

Result<void, MqttError> make_blocking_with_timeout(MqttStream& stream) {
    if (auto r = set_nonblocking(stream.fd(), false); !r) return err(MqttError::io(std::move(r).error()));
    if (auto r = set_receive_timeout(stream.fd(), kHandshakeReceiveTimeoutS); !r) {
        return err(MqttError::io(std::move(r).error()));
    }
    return {};
}

// The handshake's CONNECT and SUBSCRIBE in `buf`, or the error the handshake ends with.
Result<std::size_t, MqttError> connect_packet(std::span<std::uint8_t> buf, const MqttConnectConfig& config,
                                              std::uint8_t level) {
    std::optional<std::string_view> user, pass;
    if (config.username) user = *config.username;
    if (config.password) pass = *config.password;
    const auto n = build_connect(buf, config.client_id, user, pass, config.keepalive_s, level, host_will());
    if (!n) {
        return err(MqttError::protocol("CONNECT does not fit in " + std::to_string(buf.size()) +
                                       " bytes (client id, user name or password too long)"));
    }
    return *n;
}

Result<std::size_t, MqttError> subscribe_packet(std::span<std::uint8_t> buf, const MqttConnectConfig& config,
                                                bool mqtt5) {
    const auto n = build_subscribe(buf, config.topic, config.qos, mqtt5);
    if (!n) {
        return err(MqttError::protocol("SUBSCRIBE does not fit in " + std::to_string(buf.size()) +
                                       " bytes (topic filter too long)"));
    }
    return *n;
}

Result<void, MqttError> send_connect(MqttStream& stream, const MqttConnectConfig& config,
                                     std::uint8_t level) {
    std::uint8_t buf[kPacketBufferSize];
    const auto n = connect_packet(buf, config, level);
    if (!n) return err(std::move(n).error());
    return write_and_flush(stream, {buf, *n});
}

struct ConnackTexts {
    const char* closed;
    const char* disconnect;  // prefix; the 5.0 form adds the reason
    bool with_reason;
    const char* unexpected;
};

// Reads until the 64-byte buffer holds a whole packet; the CONNACK code, or the error.
Result<std::uint8_t, MqttError> read_connack(MqttStream& stream, bool mqtt5, const ConnackTexts& texts) {
    std::uint8_t buf[64];
    std::size_t fill = 0;
    for (;;) {
        auto r = stream_read(stream, std::span<std::uint8_t>(buf + fill, sizeof buf - fill));
        if (!r) return err(MqttError::io(std::move(r).error()));
        if (*r == 0) return err(MqttError::protocol(texts.closed));
        fill += *r;
        const std::span<const std::uint8_t> got(buf, fill);
        if (const auto d = probe_disconnect(got, mqtt5)) {
            std::string text = texts.disconnect;
            if (texts.with_reason) {
                text += " (reason=0x" + hex2(d->reason) + " " +
                        std::string(disconnect_reason_name(d->reason)) + ")";
            }
            return err(MqttError::protocol(std::move(text)));
        }
        const ParsedPacket p = parse_packet(got, mqtt5);
        if (std::holds_alternative<packet::Incomplete>(p)) continue;
        if (const auto* c = std::get_if<packet::ConnAck>(&p)) return c->code;
        return err(MqttError::protocol(texts.unexpected));
    }
}

bool valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace

IoError IoError::from_errno(int e) {
    return IoError{e, std::strerror(e)};
}

bool IoError::would_block() const noexcept {
    return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT;
}

std::string MqttError::display() const {
    switch (kind_) {
        case Kind::Tls:
            return "TLS error: " + detail_;
        case Kind::Io:
            return "IO error: " + detail_;
        case Kind::ConnectionRefused:
            return "Connection refused with code: " + std::to_string(code_);
        case Kind::SubscribeFailed:
            return "Subscribe failed";
        case Kind::Protocol:
            return "Protocol error: " + detail_;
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

Result<MqttStream, MqttError> connect_broker(const MqttConnectConfig& config) {
    // TLS on the first address only; plain over every address in turn.
    if (auto first = resolve(config)) {
        TlsAttempt tls = try_tls(config, first->get());
        if (tls.outcome == TlsAttempt::Outcome::Connected) {
            log::linef("[MQTT] TLS auto-detected for %s:%u", console::escape_control(config.host).c_str(),
                       static_cast<unsigned>(config.port));
            return std::move(tls.stream);
        }
        if (tls.outcome == TlsAttempt::Outcome::Failed) return err(MqttError::tls(std::move(tls.error)));
    }

    auto addrs = resolve(config);
    if (!addrs) return err(MqttError::io(std::move(addrs).error()));
    IoError last = IoError::other("could not resolve to any addresses");
    for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
        auto fd = connect_bounded(ai, kConnectTimeoutMs);
        if (!fd) {
            last = std::move(fd).error();
            continue;
        }
        if (auto r = set_nodelay(fd->get()); !r) return err(MqttError::io(std::move(r).error()));
        return MqttStream(fd->release(), nullptr);
    }
    return err(MqttError::io(std::move(last)));
}

Result<MqttHandshake, MqttError> mqtt_handshake(MqttStream& stream, const MqttConnectConfig& config) {
    if (auto r = make_blocking_with_timeout(stream); !r) return err(std::move(r).error());
    if (auto r = send_connect(stream, config, 5); !r) return err(std::move(r).error());

    bool mqtt5 = true;
    auto code =
        read_connack(stream, true,
                     {"Connection closed waiting for CONNACK", "Broker sent DISCONNECT waiting for CONNACK",
                      true, "Expected CONNACK, got something else"});
    if (!code) return err(std::move(code).error());
    if (*code == 0x01 || *code == 0x84) {
        auto fresh = connect_broker(config);
        if (!fresh) return err(std::move(fresh).error());
        stream = std::move(*fresh);
        if (auto r = make_blocking_with_timeout(stream); !r) return err(std::move(r).error());
        if (auto r = send_connect(stream, config, 4); !r) return err(std::move(r).error());
        code = read_connack(stream, false,
                            {"Connection closed waiting for CONNACK (3.1.1 fallback)",
                             "Broker sent DISCONNECT waiting for CONNACK (3.1.1 fallback)", false,
                             "Expected CONNACK on 3.1.1 fallback"});
        if (!code) return err(std::move(code).error());
        if (*code != 0) return err(MqttError::connection_refused(*code));
        log::linef("[MQTT] Broker %s:%u does not support 5.0 — using 3.1.1",
                   console::escape_control(config.host).c_str(), static_cast<unsigned>(config.port));
        mqtt5 = false;
    } else if (*code != 0) {
        return err(MqttError::connection_refused(*code));
    }

    // Host STATE birth, retained.
    {
        std::uint8_t buf[kPacketBufferSize];
        const std::string birth = state_birth_payload(wall_clock_ms());
        const auto n = build_publish(buf, kStateTopic, as_bytes(birth), true, mqtt5);
        if (!n) return err(MqttError::protocol("STATE birth does not fit"));
        if (auto r = write_and_flush(stream, {buf, *n}); !r) return err(std::move(r).error());
        log::linef("[MQTT] Published STATE/ONLINE on '%.*s' (v3.0.0 JSON, retained QoS %d)",
                   static_cast<int>(kStateTopic.size()), kStateTopic.data(), 0);
    }

    {
        std::uint8_t buf[kPacketBufferSize];
        const auto n = subscribe_packet(buf, config, mqtt5);
        if (!n) return err(std::move(n).error());
        if (auto r = write_and_flush(stream, {buf, *n}); !r) return err(std::move(r).error());
    }

    const auto deadline = Clock::now() + kSubackDeadline;
    std::vector<std::uint8_t> buf(4096);
    std::size_t fill = 0;
    for (;;) {
        if (Clock::now() > deadline) return err(MqttError::protocol("Timeout waiting for SUBACK"));
        auto r = stream_read(stream, std::span<std::uint8_t>(buf.data() + fill, buf.size() - fill));
        if (!r) return err(MqttError::io(std::move(r).error()));
        if (*r == 0) return err(MqttError::protocol("Connection closed waiting for SUBACK"));
        fill += *r;
        std::size_t pos = 0;
        for (;;) {
            const std::span<const std::uint8_t> rest(buf.data() + pos, fill - pos);
            if (const auto d = probe_disconnect(rest, mqtt5)) {
                if (!mqtt5) return err(MqttError::protocol("Broker sent DISCONNECT waiting for SUBACK"));
                return err(MqttError::protocol("Broker sent DISCONNECT waiting for SUBACK (reason=0x" +
                                               hex2(d->reason) + " " +
                                               std::string(disconnect_reason_name(d->reason)) + ")"));
            }
            const ParsedPacket p = parse_packet(rest, mqtt5);
            if (const auto* inv = std::get_if<packet::Invalid>(&p)) {
                return err(MqttError::protocol("Error during SUBACK wait: " + inv->message));
            }
            if (std::holds_alternative<packet::Incomplete>(p)) {
                std::memmove(buf.data(), buf.data() + pos, fill - pos);
                fill -= pos;
                break;
            }
            if (const auto* s = std::get_if<packet::SubAck>(&p)) {
                if (s->code > 2) return err(MqttError::subscribe_failed());
                pos += s->size;
                MqttHandshake hs;
                hs.mqtt5 = mqtt5;
                hs.leftover.assign(buf.begin() + static_cast<std::ptrdiff_t>(pos),
                                   buf.begin() + static_cast<std::ptrdiff_t>(fill));
                if (auto nb = set_receive_timeout(stream.fd(), 0); !nb)
                    return err(MqttError::io(std::move(nb).error()));
                if (auto nb = set_nonblocking(stream.fd(), true); !nb)
                    return err(MqttError::io(std::move(nb).error()));
                return hs;
            }
            std::size_t size = 0;
            std::visit(
                [&](const auto& v) {
                    if constexpr (requires { v.size; }) size = v.size;
                },
                p);
            pos += size;
        }
    }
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

Result<void, IoError> stream_flush(MqttStream& stream) {
    // SSL_write hands every record to the socket before it returns; nothing stays buffered in the
    // TLS layer, and a plain socket has no buffer of ours.
    if (!stream.is_open()) return err(IoError::from_errno(EBADF));
    return {};
}

Result<void, IoError> publish_rebirth_request(MqttStream& stream, bool mqtt5, std::span<std::uint8_t> scratch,
                                              std::string_view group_id, std::string_view edge_node_id) {
    const RebirthPayload payload = rebirth_payload(wall_clock_ms());
    std::string topic = "spBv1.0/";
    topic.append(group_id).append("/NCMD/").append(edge_node_id);
    if (scratch.size() < payload.len + topic.size() + 16) {
        return err(IoError::other("rebirth scratch buffer too small"));
    }
    const auto n = build_publish(scratch, topic, payload.view(), false, mqtt5);
    if (!n) return err(IoError::other("rebirth scratch buffer too small"));
    if (auto w = stream_write_all(stream, scratch.first(*n)); !w) return w;
    return stream_flush(stream);
}

Result<void, MqttError> check_handshake_packets(const MqttConnectConfig& config) {
    std::uint8_t buf[kPacketBufferSize];
    // The MQTT 5.0 forms are the larger ones (their property sections).
    if (auto n = connect_packet(buf, config, 5); !n) return err(std::move(n).error());
    if (auto n = subscribe_packet(buf, config, true); !n) return err(std::move(n).error());
    return {};
}

void warn_oversize(TruncationStats& stats, std::string_view kind, std::span<const std::uint8_t> topic,
                   std::uint64_t actual, std::uint64_t max) {
    const std::uint64_t now = tsc::counter_now();
    if (now < stats.last_warning || now - stats.last_warning <= tsc::counter_frequency()) return;
    const auto head = topic.first(std::min<std::size_t>(topic.size(), 100));
    const std::string shown = valid_utf8(head) ? console::escape_control(std::string_view(
                                                     reinterpret_cast<const char*>(head.data()), head.size()))
                                               : "<invalid utf8>";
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
