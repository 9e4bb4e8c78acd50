/*
 * Turns an endpoint text into a socket address and runs one TCP client of the batch stream on it.
 * connect_endpoint opens a non-blocking socket, writes the hello and, when the connection has a
 * schema, runs a handshake of one empty frame per category, each acknowledged before the next.
 * Then frames are written and acknowledgements read strictly in order. Each frame with rows waits
 * in inflight_ until its acknowledgement retires it. A disconnect moves inflight_ to the front of
 * resend_, and the next connect writes those frames again before any new one. Every wait is a poll
 * bounded by the connection's own time-outs and by the shared WaitLimit, if one is set.
 */
#include "pelvaro/ipc/connection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "pelvaro/log/line.hpp"
#include "pelvaro/utf8/escape.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::ipc {

namespace {

// While the wait limit watches its trigger, a poll or sleep wakes at least this often, so a
// trigger that fires mid-wait is seen within about 50 ms.
constexpr Millis kWatchSlice{50};  // how often a wait looks at the wait limit's trigger
// Requested send buffer size (4 MiB); open ignores a refusal.
constexpr int kSendBuffer = 4 * 1024 * 1024;

// Milliseconds with one decimal, e.g. a duration of 1234.56 ms gives "1234.6".
std::string fmt_ms(Clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double, std::milli>(d).count());
    return buf;
}

}  // namespace

// ---- addresses ----

SocketAddress SocketAddress::loopback_v4(std::uint16_t port) {
    // The port goes in network byte order. The length is that of sockaddr_in, so connect reads
    // only the IPv4 part of the storage.
    SocketAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof(sockaddr_in);
    return a;
}

// An IPv6 host is bracketed so the port's colon stays unambiguous, e.g. "[::1]:9000". Any other
// family is printed as IPv4.
std::string SocketAddress::to_string() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return std::string("[").append(host).append("]:").append(std::to_string(port()));
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port());
}

// Reads the family's own port field and turns it back to host order.
std::uint16_t SocketAddress::port() const noexcept {
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

// Splits at the last colon, so colons inside an IPv6 host stay with the host. "[::1]:7000" gives
// host "[::1]" and port "7000", and the brackets are then dropped.
Result<ClientConfig, IpcError> new_client_config(std::string_view endpoint, std::uint32_t lane_id) {
    const auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos)
        return err(IpcError::io(IoError::invalid_input("invalid socket address")));
    std::string_view host = endpoint.substr(0, colon);
    const std::string_view port_text = endpoint.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The port must be all digits and at most 65535. A value too big for unsigned makes from_chars
    // fail, and text such as "80x" fails the end check. Port 0 passes.
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
        return err(IpcError::io(IoError::invalid_input("invalid port value")));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is handed over as digits, so no service-name lookup is asked for.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string host_z(host);
    const std::string port_z = std::to_string(port);
    const int rc = ::getaddrinfo(host_z.c_str(), port_z.c_str(), &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM means the cause is in errno. Other resolver codes keep their gai_strerror
        // text under the Resolve kind.
        if (rc == EAI_SYSTEM) return err(IpcError::io(IoError::os(errno)));
        return err(IpcError::io(IoError{IoErrorKind::Resolve, 0, ::gai_strerror(rc)}));
    }
    ClientConfig cfg;
    cfg.lane_id = lane_id;
    bool found = false;
    // Takes the first IPv4 or IPv6 result in the resolver's order; later results are ignored. The
    // storage is zeroed first so no bytes from an earlier result remain past ai_addrlen.
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
            ai->ai_addrlen <= sizeof(sockaddr_storage)) {
            std::memset(&cfg.addr.storage, 0, sizeof cfg.addr.storage);
            std::memcpy(&cfg.addr.storage, ai->ai_addr, ai->ai_addrlen);
            cfg.addr.length = ai->ai_addrlen;
            found = true;
            break;
        }
    }
    ::freeaddrinfo(res);
    // The resolver answered, but with no IPv4 or IPv6 stream address.
    if (!found) return err(IpcError::io(IoError::invalid_input("No address")));
    return cfg;
}

// ---- wait limit ----

std::optional<Clock::time_point> WaitLimit::deadline() noexcept {
    // The deadline is fixed by the first call that sees the trigger set, at that moment plus the
    // budget. It then stays put, and until then nothing is returned.
    if (!deadline_ && trigger_ && trigger_->load(std::memory_order_acquire))
        deadline_ = Clock::now() + budget_;
    return deadline_;
}

// False while there is no deadline yet.
bool WaitLimit::expired() noexcept {
    const auto d = deadline();
    return d && Clock::now() >= *d;
}

// ---- the connection ----

IpcConnection::IpcConnection(ClientConfig config, std::string endpoint_name, std::string lane_namespace,
                             arrow::SchemaPtr schema, std::uint8_t frame_flag)
    : config_(std::move(config)),
      endpoint_name_(std::move(endpoint_name)),
      namespace_(std::move(lane_namespace)),
      schema_(std::move(schema)),
      frame_flag_(frame_flag) {}

// A connection destroyed with a socket open or acknowledgements owed goes through
// disconnect_endpoint. That logs the discarded acknowledgements and moves in-flight frames to
// resend_.
IpcConnection::~IpcConnection() {
    if (fd_ >= 0 || pending_acks_ != 0) disconnect_endpoint(*this);
}

// The source is left with no descriptor and no pending acknowledgements, so its destructor neither
// closes the socket now owned here nor logs. The atomic counter is carried over by value, since
// atomics cannot be moved.
IpcConnection::IpcConnection(IpcConnection&& o) noexcept
    : config_(std::move(o.config_)),
      endpoint_name_(std::move(o.endpoint_name_)),
      namespace_(std::move(o.namespace_)),
      schema_(std::move(o.schema_)),
      frame_flag_(o.frame_flag_),
      fd_(std::exchange(o.fd_, -1)),
      write_broken_(std::exchange(o.write_broken_, false)),
      read_broken_(std::exchange(o.read_broken_, false)),
      frame_seq_(std::exchange(o.frame_seq_, 0)),
      pending_acks_(std::exchange(o.pending_acks_, 0)),
      batches_sent_(o.batches_sent_.load(std::memory_order_relaxed)),
      inflight_(std::move(o.inflight_)),
      resend_(std::move(o.resend_)),
      rejected_(std::move(o.rejected_)),
      write_buf_(std::move(o.write_buf_)),
      read_buf_(std::move(o.read_buf_)),
      read_pos_(std::exchange(o.read_pos_, 0)),
      read_end_(std::exchange(o.read_end_, 0)),
      acks_received_(std::exchange(o.acks_received_, 0)),
      ack_at_(std::exchange(o.ack_at_, 0)),
      ack_len_(std::exchange(o.ack_len_, 0)),
      stream_(std::move(o.stream_)),
      limit_(std::move(o.limit_)) {}

// Oldest first: inflight_ before resend_. send and flush_resend empty resend_ before writing any
// new frame, so frames written on this connection are older than those still waiting.
std::deque<EgressBatch> IpcConnection::take_unacknowledged() {
    std::deque<EgressBatch> out = std::move(inflight_);
    // A moved-from deque has an unspecified state; clear makes it surely empty.
    inflight_.clear();
    for (auto& f : resend_) out.push_back(std::move(f));
    resend_.clear();
    return out;
}

// The adopted frames go ahead of this connection's own waiting frames. For example, adopted [A,B]
// with resend_ [C] gives [A,B,C]; the next flush_resend writes them in that order.
void IpcConnection::adopt_unacknowledged(std::deque<EgressBatch> frames) {
    for (auto& f : resend_) frames.push_back(std::move(f));
    resend_ = std::move(frames);
}

// Socket-level steps of a connection; each function works directly on the fields of the connection
// it is given.
struct ConnectionIo {
    using Conn = IpcConnection;

    // Log prefix without the address, e.g. "[egress/name lane=3 ns=a]".
    static std::string prefix(const Conn& c) {
        return "[egress/" + c.endpoint_name_ + " lane=" + std::to_string(c.config_.lane_id) +
               " ns=" + c.namespace_ + "]";
    }
    // Log prefix with the resolved address, used where connect or handshake failures are reported.
    static std::string at_prefix(const Conn& c) {
        return "[" + c.endpoint_name_ + " @ " + c.config_.addr.to_string() + "] [Lane " +
               std::to_string(c.config_.lane_id) + " | ns=" + c.namespace_ + "]";
    }

    // The time a wait may still take: cut to the wait limit and, while the limit watches its trigger,
    // to short slices. Nothing when the wait must end now.
    static std::optional<int> slice(Conn& c, std::optional<Clock::time_point> own_end) {
        // Example: own end 5 s away and limit deadline 2 s away gives 2000 ms; if the limit also
        // watches its trigger, the result is cut to 50 ms.
        std::optional<Clock::time_point> end = own_end;
        if (c.limit_) {
            if (const auto d = c.limit_->deadline()) end = end ? std::min(*end, *d) : *d;
        }
        const auto now = Clock::now();
        if (end && now >= *end) return std::nullopt;
        // -1 tells poll to wait with no time-out. It stays only when there is neither an own end
        // nor a limit deadline, and the limit is not watching.
        int ms = -1;
        if (end) {
            // Rounded up, so 0.3 ms left becomes 1 ms rather than a busy 0. The cap of 2^30 keeps
            // the value within an int.
            ms = static_cast<int>(
                std::min<std::int64_t>(std::chrono::ceil<Millis>(*end - now).count(), 1 << 30));
        }
        if (c.limit_ && c.limit_->watching()) {
            const int w = static_cast<int>(kWatchSlice.count());
            ms = ms < 0 ? w : std::min(ms, w);
        }
        return ms;
    }

    // Loops because a 50 ms watch slice can end before the real end. Each pass recomputes the
    // slice, so a trigger that fires meanwhile shortens the wait. Reaching the end gives
    // ETIMEDOUT.
    static Result<void, IoError> wait_fd(Conn& c, short events, std::optional<Clock::time_point> own_end) {
        for (;;) {
            const auto ms = slice(c, own_end);
            if (!ms) return err(IoError::os(ETIMEDOUT));
            pollfd p{c.fd_, events, 0};
            const int rc = ::poll(&p, 1, *ms);
            // Readiness includes POLLERR and POLLHUP; the caller's next send or recv reports such
            // an error itself.
            if (rc > 0) return Ok{};
            if (rc < 0 && errno != EINTR) return err(IoError::os(errno));
        }
    }

    // Sleeps `d`, cut to the wait limit; false when the limit has run out.
    static bool sleep_for(Conn& c, Clock::duration d) {
        // Sleeps in slices. Example: d = 2000 ms with a limit deadline 500 ms away returns false
        // after about 500 ms; with no limit it returns true after 2000 ms.
        const auto end = Clock::now() + d;
        for (;;) {
            const auto ms = slice(c, end);
            // True only when the full duration passed and the limit is not yet spent.
            if (!ms) return Clock::now() >= end && !(c.limit_ && c.limit_->expired());
            if (*ms > 0) std::this_thread::sleep_for(Millis{*ms});
        }
    }

    // No time-out configured means no own end; the wait is then bounded only by the wait limit, if
    // any.
    static std::optional<Clock::time_point> end_of(std::optional<Millis> timeout) {
        if (!timeout) return std::nullopt;
        return Clock::now() + *timeout;
    }

    // Writes every byte; the write time-out counts from the last progress.
    static Result<void, IoError> write_all(Conn& c, std::span<iovec> iov) {
        // The write time-out restarts after every partial send. With a 5 s time-out, a send that
        // moves some bytes and then stalls fails 5 s after that progress.
        std::size_t next = 0;
        auto end = end_of(c.config_.write_timeout);
        while (next < iov.size()) {
            msghdr msg{};
            msg.msg_iov = iov.data() + next;
            // At most IOV_MAX segments per call; the rest go in later passes.
            msg.msg_iovlen = std::min<std::size_t>(iov.size() - next, IOV_MAX);
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
            // MSG_DONTWAIT routes a full buffer to wait_fd and its deadline.
            const ssize_t n = ::sendmsg(c.fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (auto w = wait_fd(c, POLLOUT, end); !w) return w;
                    continue;
                }
                return err(IoError::os(errno));
            }
            auto left = static_cast<std::size_t>(n);
            // Skips the segments sent whole. Example: lengths 48 and 100 with n = 60 move next to
            // 1 with 12 bytes left over.
            while (next < iov.size() && left >= iov[next].iov_len) {
                left -= iov[next].iov_len;
                ++next;
            }
            // Trims the partly sent segment (in the example, the second segment now starts 12
            // bytes in with 88 left). This changes the caller's iovec array.
            if (next < iov.size() && left > 0) {
                iov[next].iov_base = static_cast<std::uint8_t*>(iov[next].iov_base) + left;
                iov[next].iov_len -= left;
            }
            end = end_of(c.config_.write_timeout);
        }
        return Ok{};
    }

    // A peer answers each frame with one acknowledgement and sends nothing else. Bytes beyond an
    // acknowledgement per frame written on this connection mean the peer does not speak the protocol;
    // they are found as they arrive, before any acknowledgement among them retires a frame. The
    // acknowledgements' `seq` and `rows` are the peer's own and are not looked at.
    static IoError stray_bytes(const Conn& c) {
        if (c.frame_seq_ == 0) return IoError::invalid_data("bytes received before any frame was written");
        return IoError::invalid_data("more acknowledgements than frames written (" +
                                     std::to_string(c.frame_seq_) + ")");
    }

    // Finds acknowledgement boundaries in raw received bytes without decoding them. ack_at_ counts
    // the bytes of the current acknowledgement seen so far, and ack_len_ holds its message length
    // once header byte 13 has arrived.
    static Result<void, IoError> scan_acks(Conn& c, const std::uint8_t* p, std::size_t n) {
        constexpr std::size_t kMessageLengthAt = 13;  // in the acknowledgement header
        while (n > 0) {
            // At the start of a new acknowledgement, if every frame written on this connection
            // (handshake frames included) has already been answered, the bytes are stray.
            if (c.ack_at_ == 0 && c.acks_received_ >= c.frame_seq_) return err(stray_bytes(c));
            const std::size_t end = c.ack_at_ < kAckHeaderSize ? kAckHeaderSize : kAckHeaderSize + c.ack_len_;
            const std::size_t take = std::min(n, end - c.ack_at_);
            // Byte 13 may fall anywhere in this chunk. With ack_at_ = 10 and take = 6, the chunk
            // covers offsets 10 to 15, so the length is p[3].
            if (c.ack_at_ <= kMessageLengthAt && kMessageLengthAt < c.ack_at_ + take)
                c.ack_len_ = p[kMessageLengthAt - c.ack_at_];
            c.ack_at_ += take;
            p += take;
            n -= take;
            // With a 5-byte message the acknowledgement ends after 21 bytes; only then is it
            // counted and the state reset for the next one.
            if (c.ack_at_ == kAckHeaderSize + c.ack_len_) {
                c.ack_at_ = c.ack_len_ = 0;
                ++c.acks_received_;
            }
        }
        return Ok{};
    }

    // With no acknowledgement outstanding, anything the peer has sent is out of protocol.
    static Result<void, IoError> expect_silence(Conn& c) {
        // Peeks without consuming. End of stream or no data both return Ok; only a pending byte is
        // an error.
        std::uint8_t byte = 0;
        if (::recv(c.fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return err(stray_bytes(c));
        return Ok{};
    }

    // Serves bytes from read_buf_ first and refills it with one non-blocking recv. Every newly
    // received chunk goes through scan_acks before it is served, so stray bytes are caught even
    // beyond what this call needs.
    static Result<void, IoError> read_exact(Conn& c, std::uint8_t* out, std::size_t n) {
        auto end = end_of(c.config_.read_timeout);
        while (n > 0) {
            if (c.read_pos_ < c.read_end_) {
                const std::size_t take = std::min(n, c.read_end_ - c.read_pos_);
                std::memcpy(out, c.read_buf_.data() + c.read_pos_, take);
                c.read_pos_ += take;
                out += take;
                n -= take;
                continue;
            }
            // The buffer is empty, so it is refilled from its start.
            c.read_pos_ = c.read_end_ = 0;
            const ssize_t r = ::recv(c.fd_, c.read_buf_.data(), c.read_buf_.size(), MSG_DONTWAIT);
            if (r == 0) return err(IoError::eof());
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (auto w = wait_fd(c, POLLIN, end); !w) return w;
                    continue;
                }
                return err(IoError::os(errno));
            }
            c.read_end_ = static_cast<std::size_t>(r);
            if (auto s = scan_acks(c, c.read_buf_.data(), c.read_end_); !s) return s;
            // The read time-out restarts after every chunk that arrives.
            end = end_of(c.config_.read_timeout);
        }
        return Ok{};
    }

    // shutdown ends both directions before the descriptor is released.
    static void close_fd(int fd) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    // Non-blocking connect: EINPROGRESS, or an interrupted connect, waits for writability up to
    // connect_timeout, and SO_ERROR then gives the outcome. On success the new descriptor is
    // returned but not yet stored in the connection.
    static Result<int, IoError> open_socket(Conn& c) {
        const auto& a = c.config_.addr;
        const int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return err(IoError::os(errno));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
            if (errno != EINPROGRESS && errno != EINTR) {
                const int e = errno;
                ::close(fd);
                return err(IoError::os(e));
            }
            // Swapped in only for the wait and restored after it, so a failed connect leaves fd_
            // as it was.
            const int saved = c.fd_;
            c.fd_ = fd;  // wait_fd polls the connection's descriptor
            auto w = wait_fd(c, POLLOUT, Clock::now() + c.config_.connect_timeout);
            c.fd_ = saved;
            if (!w) {
                ::close(fd);
                return err(std::move(w).error());
            }
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
            if (soerr != 0) {
                ::close(fd);
                return err(IoError::os(soerr));
            }
        }
        return fd;
    }

    // No time-out leaves the socket option unset; zero or negative is refused. Example: 2500 ms
    // becomes 2 s and 500000 µs.
    static Result<void, IoError> set_timeout(int fd, int opt, std::optional<Millis> t) {
        if (!t) return Ok{};
        if (t->count() <= 0) return err(IoError::invalid_input("cannot set a zero duration time-out"));
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(t->count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((t->count() % 1000) * 1000);
        if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return err(IoError::os(errno));
        return Ok{};
    }

    // A TCP_NODELAY or time-out failure closes the socket and fails the open. Keepalive and send
    // buffer settings are best effort.
    static Result<void, IoError> open(Conn& c) {
        auto fd_r = open_socket(c);
        if (!fd_r) return err(std::move(fd_r).error());
        const int fd = *fd_r;
        const int nodelay = c.config_.nodelay ? 1 : 0;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay) != 0) {
            const int e = errno;
            close_fd(fd);
            return err(IoError::os(e));
        }
        if (auto r = set_timeout(fd, SO_SNDTIMEO, c.config_.write_timeout); !r) {
            close_fd(fd);
            return r;
        }
        if (auto r = set_timeout(fd, SO_RCVTIMEO, c.config_.read_timeout); !r) {
            close_fd(fd);
            return r;
        }
        // Keepalive starts probing after 10 s idle and sends 3 probes 5 s apart before the kernel
        // drops a silent peer.
        const int one = 1, idle = 10, intvl = 5, cnt = 3;
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);

        // Stored before the hello because write_all writes to fd_. A failed hello resets fd_ to -1
        // and closes the socket.
        c.fd_ = fd;
        c.write_broken_ = c.read_broken_ = false;
        auto hello = encode_hello(c.config_.lane_id);
        iovec iov{hello.data(), hello.size()};
        if (auto r = write_all(c, std::span<iovec>(&iov, 1)); !r) {
            c.fd_ = -1;
            close_fd(fd);
            return r;
        }
        // Acknowledgement tracking starts afresh for each connection. The read buffer is at least
        // one header long; the write buffer only ever grows.
        c.read_buf_.assign(std::max<std::size_t>(c.config_.read_buffer_size, kAckHeaderSize), 0);
        c.read_pos_ = c.read_end_ = 0;
        c.acks_received_ = 0;
        c.ack_at_ = c.ack_len_ = 0;
        if (c.write_buf_.capacity() < c.config_.write_buffer_size)
            c.write_buf_.reserve(c.config_.write_buffer_size);
        return Ok{};
    }

    // Alias corrections travel as ds_data frames of their own kind; a batch's sort flag and the
    // connection's frame flag mark the others.
    static std::uint8_t wire_category(const EgressBatch& f) {
        return f.alias_correction ? kAliasCategory : f.category;
    }

    // Needs an open socket that is not broken. The batch is serialized before any byte is written,
    // so an Arrow failure leaves the connection untouched.
    static Result<void, IpcError> write_frame(Conn& c, const EgressBatch& f) {
        if (c.fd_ < 0 || c.broken()) return err(IpcError::disconnected());
        // Only while no acknowledgement is owed; otherwise waiting bytes are expected
        // acknowledgements.
        if (c.pending_acks_ == 0) {
            if (auto s = expect_silence(c); !s) {
                c.read_broken_ = true;
                return err(IpcError::io(std::move(s).error()));
            }
        }
        if (auto r = c.stream_.assign(f.batch); !r) return err(IpcError::arrow(std::move(r).error()));
        BatchFrameHeader h;
        // Sequence numbers count every frame written on this connection from 0, handshake frames
        // included.
        h.frame_seq = c.frame_seq_++;
        h.snapshot_id = f.snapshot_id;
        h.min_ts = f.min_ts;
        h.max_ts = f.max_ts;
        h.num_rows = static_cast<std::uint64_t>(f.batch->num_rows());
        h.category = wire_category(f);
        // Alias corrections carry only flag 4. Other frames keep the frame flag's low bit plus 2
        // when sorted, e.g. frame flag 1 with sorted rows gives 3.
        h.flags = f.alias_correction ? kFlagAliasFix : batch_flags(c.frame_flag_, f.sorted);
        c.write_buf_.clear();
        // The namespace comes from the batch and the table name from the wire category, so an
        // alias correction goes out under the ds_data table name.
        if (auto r = write_frame_header(h, f.namespace_, sparkplug::category_name(h.category), c.write_buf_);
            !r) {
            c.stream_.clear();
            return err(IpcError::io(std::move(r).error()));
        }
        // One gather write: the header and names from write_buf_, then the stream's segments with
        // empty ones left out. The const_cast is only for iovec; sendmsg reads the bytes.
        const auto segs = c.stream_.segments();
        std::vector<iovec> iov;
        iov.reserve(segs.size() + 1);
        iov.push_back(iovec{c.write_buf_.data(), c.write_buf_.size()});
        for (const auto& s : segs) {
            if (s.size != 0) iov.push_back(iovec{const_cast<std::uint8_t*>(s.data), s.size});
        }
        auto w = write_all(c, iov);
        c.stream_.clear();  // the connection keeps no hold on the batch beyond its retained frame
        if (!w) {
            c.write_broken_ = true;  // a partial frame leaves the stream out of step
            return err(IpcError::io(std::move(w).error()));
        }
        // pending_acks_ counts every frame, but inflight_ keeps only frames with rows. Empty
        // handshake frames are therefore owed an acknowledgement but never resent.
        ++c.pending_acks_;
        if (f.batch->num_rows() > 0) c.inflight_.push_back(f);
        return Ok{};
    }

    // Sends again, in order, the frames a previous connection left unacknowledged.
    static Result<void, IpcError> flush_resend(Conn& c) {
        // Keeps the window: when max_pending_acks frames are unacknowledged, one acknowledgement
        // is read before the next write. A server rejection does not stop the loop, since read_ack
        // already recorded it.
        if (c.resend_.empty()) return Ok{};
        log::escaped_line(prefix(c) + " resending " + std::to_string(c.resend_.size()) +
                          " unacknowledged frames");
        while (!c.resend_.empty()) {
            if (c.pending_acks_ >= c.config_.max_pending_acks) {
                if (auto a = read_ack(c); !a && !a.error().is_server()) return err(std::move(a).error());
            }
            if (auto r = write_frame(c, c.resend_.front()); !r) return r;
            c.batches_sent_.fetch_add(1, std::memory_order_relaxed);
            // Popped only after a successful write, so a failed write leaves the frame at the
            // front for the next connection.
            c.resend_.pop_front();
        }
        return Ok{};
    }

    // A batch with no rows is answered as accepted with seq 0, without connecting or writing
    // anything.
    static Result<BatchAck, IpcError> send(Conn& c, const EgressBatch& f) {
        const std::uint64_t rows = f.rows();
        if (rows == 0) return BatchAck{.seq = 0, .rows = 0, .accepted = true};
        // A frame that can never be sent is refused before anything is written or connected.
        if (f.namespace_.size() > kMaxNameLength)
            return err(IpcError::io(IoError::invalid_input("namespace/table_name exceed 255 bytes")));
        // A broken connection is closed first, which moves its in-flight frames to resend_.
        // Connecting writes them again.
        if (c.broken()) disconnect_endpoint(c);
        if (c.fd_ < 0) {
            if (auto r = connect_with_retries(c); !r) return err(std::move(r).error());
        }
        if (c.pending_acks_ >= c.config_.max_pending_acks) {
            if (auto a = read_ack(c); !a && !a.error().is_server()) return err(std::move(a).error());
        }
        // Waiting frames go before this one so the peer sees them in order. seq is taken after the
        // resend, so it is the number this frame actually gets.
        auto attempt = flush_resend(c);
        std::uint32_t seq = c.frame_seq_;
        if (attempt) {
            seq = c.frame_seq_;
            attempt = write_frame(c, f);
        }
        if (!attempt) {
            // An Arrow error comes before any byte is written, so no reconnect is needed.
            if (attempt.error().is_arrow()) return err(std::move(attempt).error());  // nothing was written
            if (f.alias_correction) {
                log::escaped_line(prefix(c) + " alias-correction send FAILED (rows=" + std::to_string(rows) +
                                  " pending_acks=" + std::to_string(c.pending_acks_) +
                                  "): " + attempt.error().to_string() + " — reconnecting");
            } else {
                log::escaped_line(
                    prefix(c) + " send FAILED (table=" + std::string(sparkplug::category_name(f.category)) +
                    " rows=" + std::to_string(rows) + " pending_acks=" + std::to_string(c.pending_acks_) +
                    " batches_sent=" + std::to_string(c.batches_sent_.load(std::memory_order_relaxed)) +
                    "): " + attempt.error().to_string() + " — reconnecting");
            }
            // Reads what acknowledgements it still can, so frames already acknowledged are not
            // resent. It stops when nothing is owed or the read side breaks.
            while (c.pending_acks_ != 0 && !c.read_broken_) {
                if (auto a = read_ack(c); !a && !a.error().is_server()) break;
            }
            // One reconnect per send: the rest moves to resend_, is written after the reconnect,
            // and then this frame is written once more. A second failure is returned.
            disconnect_endpoint(c);
            if (auto r = connect_with_retries(c); !r) return err(std::move(r).error());
            if (!f.alias_correction)
                log::escaped_line(prefix(c) + " reconnected to " + c.config_.addr.to_string());
            if (auto r = flush_resend(c); !r) return err(std::move(r).error());
            seq = c.frame_seq_;
            if (auto r = write_frame(c, f); !r) return err(std::move(r).error());
        }
        c.batches_sent_.fetch_add(1, std::memory_order_relaxed);
        return BatchAck{.seq = seq, .rows = rows, .accepted = true};
    }
};

// Always closes first, so sequence numbers restart at 0 and in-flight frames are queued for
// resend. Then come the hello, the handshake when a schema is set, and the resend.
Result<void, IpcError> connect_endpoint(IpcConnection& c) {
    disconnect_endpoint(c);
    if (auto r = ConnectionIo::open(c); !r) return err(IpcError::io(std::move(r).error()));
    if (c.schema_) {
        if (auto r = schema_handshake(c, c.schema_); !r) return r;
    }
    return ConnectionIo::flush_resend(c);
}

void disconnect_endpoint(IpcConnection& c) {
    // Logs only when a socket was open or acknowledgements were owed.
    if (c.fd_ >= 0 || c.pending_acks_ != 0) {
        log::escaped_line(ConnectionIo::prefix(c) + " IPC disconnect — " + std::to_string(c.pending_acks_) +
                          " pending ACKs discarded, " +
                          std::to_string(c.batches_sent_.load(std::memory_order_relaxed)) +
                          " batches sent on this connection");
    }
    if (c.fd_ >= 0) ConnectionIo::close_fd(c.fd_);
    c.fd_ = -1;
    // Per-connection state is reset so the next connection starts at frame 0 with nothing owed.
    c.write_broken_ = c.read_broken_ = false;
    c.pending_acks_ = 0;
    c.frame_seq_ = 0;
    c.read_pos_ = c.read_end_ = 0;
    c.acks_received_ = 0;
    c.ack_at_ = c.ack_len_ = 0;
    // Frames written on the closed connection go before those still waiting for a resend: they are older.
    for (auto it = c.inflight_.rbegin(); it != c.inflight_.rend(); ++it) c.resend_.push_front(std::move(*it));
    c.inflight_.clear();
}

// Reads the 16-byte header, then the message. The message length is one byte, so 255 bytes always
// suffice.
Result<BatchAck, IpcError> read_ack(IpcConnection& c) {
    if (c.fd_ < 0 || c.read_broken_) return err(IpcError::disconnected());
    std::array<std::uint8_t, kAckHeaderSize> head{};
    if (auto r = ConnectionIo::read_exact(c, head.data(), head.size()); !r) {
        c.read_broken_ = true;  // the next send reconnects instead of waiting on a dead window
        return err(IpcError::io(std::move(r).error()));
    }
    const AckHeader h = decode_ack_header(head);
    BatchAck ack{.seq = h.seq, .rows = h.rows, .accepted = (h.status & 1) != 0};
    if (h.message_len != 0) {
        std::array<std::uint8_t, 255> msg{};
        if (auto r = ConnectionIo::read_exact(c, msg.data(), h.message_len); !r) {
            c.read_broken_ = true;
            return err(IpcError::io(std::move(r).error()));
        }
        ack.message = utf8::lossy(std::string_view(reinterpret_cast<const char*>(msg.data()), h.message_len));
    }
    // Handshake frames are never kept and always precede the kept ones on a connection.
    std::optional<EgressBatch> retired;
    // inflight_ holds only the newest row frames. When more acknowledgements are owed than frames
    // kept, this one answers a handshake frame and retires nothing. Example: 3 owed and 2 kept
    // retires nothing; 2 owed and 2 kept retires the front frame.
    if (c.pending_acks_ > 0) {
        if (c.pending_acks_ <= c.inflight_.size()) {
            retired = std::move(c.inflight_.front());
            c.inflight_.pop_front();
        }
        // An acknowledgement with none owed changes nothing here; scan_acks already refuses such
        // bytes.
        --c.pending_acks_;
    }
    // Bit 0 of the status marks acceptance. A rejected row frame is dropped, not resent, and
    // recorded in rejected_. The caller sees a server error, which the loops in this file skip
    // over.
    if (!ack.accepted) {
        const std::string text = ack.message && !ack.message->empty() ? *ack.message : "server error";
        // Control bytes in the peer's text are escaped before they reach a log line.
        std::string shown = utf8::escape_control_bytes(text);  // peer text on our log lines
        if (retired) {
            const std::string_view table =
                retired->alias_correction ? "alias_correction" : sparkplug::category_name(retired->category);
            log::escaped_line(
                ConnectionIo::prefix(c) + " batch REJECTED by the server (table=" + std::string(table) +
                " snap=" + std::to_string(retired->snapshot_id) + " rows=" + std::to_string(retired->rows()) +
                "): " + shown + " — dropped, not resent");
            c.rejected_.push_back(RejectedFrame{.namespace_ = retired->namespace_,
                                                .category = retired->category,
                                                .alias_correction = retired->alias_correction,
                                                .snapshot_id = retired->snapshot_id,
                                                .rows = retired->rows(),
                                                .message = shown});
        }
        return err(IpcError::server(std::move(shown)));
    }
    return ack;
}

// Appends the header, then the namespace and then the table. A name over 255 bytes appends nothing
// and fails.
Result<void, IoError> write_frame_header(const BatchFrameHeader& header, std::string_view namespace_,
                                         std::string_view table, std::vector<std::uint8_t>& writer) {
    const auto h = make_frame_header(header, namespace_, table);
    if (!h) return err(IoError::invalid_input("namespace/table_name exceed 255 bytes"));
    const auto bytes = encode_frame_header(*h);
    writer.insert(writer.end(), bytes.begin(), bytes.end());
    writer.insert(writer.end(), namespace_.begin(), namespace_.end());
    writer.insert(writer.end(), table.begin(), table.end());
    return Ok{};
}

Result<void, IpcError> write_batch_frame(IpcConnection& conn, const EgressBatch& batch) {
    return ConnectionIo::write_frame(conn, batch);
}

Result<void, IpcError> schema_handshake(IpcConnection& c, const arrow::SchemaPtr& schema) {
    const auto empty = arrow::RecordBatch::make_empty(schema);
    // One empty batch per category code, each acknowledged before the next. A rejection by the
    // server fails the handshake too, logged with its table.
    for (std::uint8_t cat = 0; cat < kCategoryCount; ++cat) {
        const auto table = sparkplug::category_name(cat);
        auto r = write_batch_frame(
            c,
            EgressBatch{.namespace_ = c.namespace_name(), .batch = empty, .sorted = true, .category = cat});
        Result<void, IpcError> step = Ok{};
        if (!r) {
            step = err(std::move(r).error());
        } else if (auto a = read_ack(c); !a) {
            step = err(std::move(a).error());
        }
        if (!step) {
            log::escaped_line(ConnectionIo::at_prefix(c) +
                              " schema handshake FAILED for table=" + std::string(table) +
                              " kind=" + error_kind_label(step.error()) + " err=" + step.error().to_string());
            return step;
        }
    }
    return Ok{};
}

// Up to max_retries + 1 attempts, e.g. 2 retries gives 3 attempts with a backoff before the 2nd
// and 3rd. A backoff cut short by the wait limit ends the loop.
Result<void, IpcError> connect_with_retries(IpcConnection& c) {
    const std::uint32_t attempts = c.config().max_retries + 1;
    std::optional<IpcError> last;
    std::uint32_t made = 0;
    for (std::uint32_t i = 1; i <= attempts; ++i) {
        if (i > 1 && c.config().retry_backoff.count() > 0 &&
            !ConnectionIo::sleep_for(c, c.config().retry_backoff))
            break;  // the wait limit ran out
        ++made;
        auto r = connect_endpoint(c);
        if (r) {
            if (i > 1) {
                log::escaped_line(ConnectionIo::prefix(c) + " connected to " + c.config().addr.to_string() +
                                  " on attempt " + std::to_string(i));
            }
            return Ok{};
        }
        last = std::move(r).error();
        // Stops once the connection reports it is out of time, without further attempts.
        if (c.out_of_time()) break;
    }
    // A time-out error stands in when no attempt was made at all.
    if (!last) last = IpcError::io(IoError::os(ETIMEDOUT));
    log::escaped_line(ConnectionIo::at_prefix(c) + " connect FAILED after " + std::to_string(made) +
                      " attempts: kind=" + error_kind_label(*last) + " err=" + last->to_string());
    return err(std::move(*last));
}

Result<BatchAck, IpcError> send_batch(IpcConnection& conn, const EgressBatch& batch) {
    return ConnectionIo::send(conn, batch);
}

// Reads until nothing is owed, skipping server rejections. The first I/O failure is logged with
// the time taken and what is still owed, then returned.
Result<void, IpcError> drain_acks(IpcConnection& c) {
    if (c.pending_acks() == 0) return Ok{};
    const std::uint32_t n = c.pending_acks();
    const auto start = Clock::now();
    while (c.pending_acks() != 0) {
        if (auto a = read_ack(c); !a && !a.error().is_server()) {
            log::escaped_line(ConnectionIo::prefix(c) + " flush_pending_acks failed after " +
                              fmt_ms(Clock::now() - start) + "ms with " + std::to_string(c.pending_acks()) +
                              " ACKs still pending: " + a.error().to_string());
            return err(std::move(a).error());
        }
    }
    const auto elapsed = Clock::now() - start;
    // A drain longer than 100 ms is logged as a lagging peer.
    if (std::chrono::duration_cast<Millis>(elapsed).count() > 100) {
        log::escaped_line(ConnectionIo::prefix(c) + " flush_pending_acks drained " + std::to_string(n) +
                          " ACKs in " + fmt_ms(elapsed) + "ms — " + c.endpoint_name() +
                          " commit/ACK path is lagging");
    }
    return Ok{};
}

// Never waits: it reads only while a whole header is buffered or queued in the kernel. Example: 10
// bytes buffered plus 4 queued is 14, below 16, so it stops.
Result<void, IpcError> retire_arrived_acks(IpcConnection& c) {
    while (c.pending_acks_ > 0 && c.fd_ >= 0 && !c.read_broken_) {
        int waiting = 0;
        // A failed ioctl counts as nothing queued, which ends the loop.
        if (::ioctl(c.fd_, FIONREAD, &waiting) != 0) waiting = 0;
        // A peer writes each acknowledgement whole: once its header is here, the rest is too.
        if (c.read_end_ - c.read_pos_ + static_cast<std::size_t>(std::max(waiting, 0)) < kAckHeaderSize)
            break;
        if (auto a = read_ack(c); !a && !a.error().is_server()) return err(std::move(a).error());
    }
    return Ok{};
}

// Without a usable socket, there is nothing to do when no frames are held; otherwise it
// reconnects. With a socket, the waiting frames are written. Either way it then waits for every
// acknowledgement.
Result<void, IpcError> settle_unacknowledged(IpcConnection& c) {
    if (c.fd_ < 0 || c.broken()) {
        if (c.unacknowledged() == 0) return Ok{};
        if (c.broken()) disconnect_endpoint(c);
        if (auto r = connect_with_retries(c); !r) return r;  // the connect sends the kept frames again
    } else if (auto r = ConnectionIo::flush_resend(c); !r) {
        return r;
    }
    return drain_acks(c);
}

}  // namespace pelvaro::ipc
