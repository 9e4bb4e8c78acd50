#include "pelvaro/prometheus/exporter.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pelvaro/fd/fd.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/prometheus/metrics.hpp"
#include "pelvaro/prometheus/sampling.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::prom {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view NOT_FOUND = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::chrono::milliseconds IDLE_PAUSE{100};
// Room for a burst of connections (the kernel caps it at somaxconn): a connection that finds the queue full
// waits a second for the kernel to try again.
constexpr int LISTEN_BACKLOG = 4096;
// The kernel hands over a connection only once its request has begun to arrive (or, for a silent one, after
// about this many seconds), so idle connections wait in the kernel instead of taking the places of scrapers.
constexpr int DEFER_ACCEPT_SECS = 2;

using Fd = pelvaro::fd::UniqueFd;

// Sleeps the whole time even when a signal interrupts the sleep.
void sleep_full(std::chrono::milliseconds d) {
    timespec ts{static_cast<time_t>(d.count() / 1000), static_cast<long>((d.count() % 1000) * 1'000'000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void report(const conf::IoError& e) {
    log::linef("Prometheus request error: %s", e.display().c_str());
}

// One accepted connection, served a step at a time as its socket allows: the request line, the headers up to
// the empty line, then the response. The whole exchange has one deadline, so a client that trickles its
// request or never reads the response loses its connection and holds up no other.
class Connection {
  public:
    Connection(Fd fd, Clock::time_point deadline) : fd_(std::move(fd)), deadline_(deadline) {}

    int fd() const noexcept { return fd_.get(); }
    Clock::time_point deadline() const noexcept { return deadline_; }
    bool writing() const noexcept { return state_ == State::Writing; }
    bool done() const noexcept { return state_ == State::Done; }
    // The request is complete and waits for the exposition, rendered once for every connection waiting.
    bool ready() const noexcept { return state_ == State::Ready; }
    short events() const noexcept { return writing() ? POLLOUT : ready() ? 0 : POLLIN; }
    // The last time the peer sent or took anything (its connection, to begin with).
    Clock::time_point progress_at() const noexcept { return progress_at_; }

    // Takes what the socket holds (or sends what it can take) and moves on; false on a request error.
    Result<void, conf::IoError> step() {
        if (writing()) return write_some();
        if (ready()) return Ok{};
        char buf[8192];
        // A few reads at most, so that a client streaming endless headers still waits its turn.
        for (int reads = 0; reads < 4; ++reads) {
            const ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Ok{};
                return fail(conf::IoError::from_errno(errno));
            }
            if (got == 0) return end_of_stream();
            progress_at_ = Clock::now();
            pending_.append(buf, static_cast<std::size_t>(got));
            if (auto r = take_lines(); !r || state_ != State::Reading) return r;
        }
        return Ok{};
    }

    // Answers a ready request with the shared rendering.
    Result<void, conf::IoError> respond(std::shared_ptr<const std::string> response) {
        out_ = std::move(response);
        state_ = State::Writing;
        writing_started_ = true;
        deadline_ = Clock::now() + REQUEST_TIMEOUT;
        return write_some();
    }

    // Ends the connection without a word (its peer is gone, or it makes room for a newer one).
    void drop() noexcept { state_ = State::Done; }

    // The deadline passed before the exchange was complete.
    conf::IoError timed_out() {
        state_ = State::Done;
        return writing_started_ ? conf::IoError::other("write timed out")
                                : conf::IoError::other("request not complete within 5 s");
    }

  private:
    enum class State { Reading, Ready, Writing, Done };

    Result<void, conf::IoError> fail(conf::IoError e) {
        state_ = State::Done;
        return err(std::move(e));
    }

    // Every complete line in pending_; a line longer than the limit is an error even before it ends.
    Result<void, conf::IoError> take_lines() {
        std::size_t from = 0;
        for (;;) {
            const std::size_t nl = pending_.find('\n', from);
            if (nl == std::string::npos) break;
            if (nl + 1 - from > MAX_REQUEST_LINE) break;
            auto r = line(std::string_view(pending_).substr(from, nl + 1 - from));
            from = nl + 1;
            if (!r || state_ != State::Reading) return r;
        }
        pending_.erase(0, from);
        if (pending_.size() > MAX_REQUEST_LINE) {
            return fail(conf::IoError::invalid_data("request line longer than 8192 bytes"));
        }
        return Ok{};
    }

    // The client ended its sending side: what is left is the last line, and the headers end with it.
    Result<void, conf::IoError> end_of_stream() {
        if (auto r = line(pending_); !r || state_ != State::Reading) return r;
        return respond_metrics();
    }

    Result<void, conf::IoError> line(std::string_view text) {
        if (!utf8::valid(text))
            return fail(conf::IoError::invalid_data("stream did not contain valid UTF-8"));
        if (!request_seen_) {
            request_seen_ = true;
            if (text.size() < 12 || text.substr(0, 12) != "GET /metrics")
                return respond(std::string(NOT_FOUND));
            return Ok{};
        }
        if (text.empty() || text == "\r\n") return respond_metrics();
        return Ok{};
    }

    // The rest of the request is not read; the response waits for the pass's rendering.
    Result<void, conf::IoError> respond_metrics() {
        state_ = State::Ready;
        return Ok{};
    }

    // The rest of the request is not read; the response goes out within a deadline of its own.
    Result<void, conf::IoError> respond(std::string response) {
        return respond(std::make_shared<const std::string>(std::move(response)));
    }

    Result<void, conf::IoError> write_some() {
        const std::string& out = *out_;
        while (sent_ < out.size()) {
            const ssize_t n = ::send(fd_.get(), out.data() + sent_, out.size() - sent_, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Ok{};
                return fail(conf::IoError::from_errno(errno));
            }
            if (n == 0) return fail(conf::IoError::other("failed to write whole buffer"));
            sent_ += static_cast<std::size_t>(n);
            progress_at_ = Clock::now();
        }
        state_ = State::Done;
        return Ok{};
    }

    Fd fd_;
    Clock::time_point deadline_;
    State state_ = State::Reading;
    bool request_seen_ = false;
    bool writing_started_ = false;
    std::string pending_;  // received bytes not yet taken as lines
    std::shared_ptr<const std::string> out_;
    std::size_t sent_ = 0;
    Clock::time_point progress_at_ = Clock::now();
};

// The scrape response: the gauges sampled afresh and the whole registry.
std::shared_ptr<const std::string> render() {
    collect_process_metrics();
    const std::string body = encode_metrics();
    std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: ";
    response += std::to_string(body.size());
    response += "\r\n\r\n";
    response += body;
    return std::make_shared<const std::string>(std::move(response));
}

// Answers every ready request with one rendering, made only if a peer is still there to take it: a peer
// that reset or closed its connection while its request waited gets nothing.
void answer_ready(std::vector<Connection>& conns, std::vector<pollfd>& fds) {
    fds.clear();
    for (const Connection& c : conns) {
        if (c.ready()) fds.push_back({c.fd(), 0, 0});
    }
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), 0) < 0) {
        for (pollfd& p : fds) p.revents = 0;
    }
    std::shared_ptr<const std::string> response;
    std::size_t i = 0;
    for (Connection& c : conns) {
        if (!c.ready()) continue;
        if ((fds[i++].revents & (POLLERR | POLLHUP)) != 0) {
            c.drop();
            continue;
        }
        if (!response) response = render();
        if (auto r = c.respond(response); !r) report(r.error());
    }
}

// The connection to close for a newcomer: one still silent, the oldest first; else the one whose peer has
// gone longest without taking any of its response. Ready ones are answered this pass and stay.
std::vector<Connection>::iterator make_room(std::vector<Connection>& conns) {
    auto victim = conns.end();
    const auto rank = [](const Connection& c) { return std::pair(c.writing(), c.progress_at()); };
    for (auto it = conns.begin(); it != conns.end(); ++it) {
        if (it->ready() || it->done()) continue;
        if (victim == conns.end() || rank(*it) < rank(*victim)) victim = it;
    }
    return victim;
}

// Open connections at most: the process's descriptor limit leaves room for everything else the service opens.
std::size_t connection_cap() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return MAX_CONNECTIONS;
    return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur / 4), 4, MAX_CONNECTIONS);
}

// Takes what the listen queue holds, a bounded number per pass so that a flood of connections leaves time for
// the open ones; the requests among them that are complete share one rendering at the end of the pass.
void accept_some(int listener, std::vector<Connection>& conns, std::size_t cap, bool& failing, bool& crowded,
                 Clock::time_point& accept_pause_until) {
    for (std::size_t accepted = 0; accepted < cap; ++accepted) {
        Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (conn.get() < 0) {
            const int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) {
                failing = false;
                return;
            }
            if (e == EINTR || e == ECONNABORTED) continue;
            // Out of descriptors and the like: pause instead of spinning, one line per run of failures.
            if (!failing) {
                log::linef("Prometheus accept error: %s", conf::IoError::from_errno(e).display().c_str());
                failing = true;
            }
            accept_pause_until = Clock::now() + IDLE_PAUSE;
            return;
        }
        failing = false;
        if (conns.size() >= cap) {
            // Full: a silent connection or one whose peer takes nothing makes room, so that neither idle
            // connections nor clients that never read keep a scrape out.
            const auto victim = make_room(conns);
            if (victim == conns.end()) continue;
            if (!crowded) {  // one line per run, however many connections a flood brings
                log::linef(
                    "Prometheus exporter: %zu connections open, the oldest waiting ones now make "
                    "room for newer ones",
                    cap);
                crowded = true;
            }
            conns.erase(victim);
        }
        // A scraper sends its request with the connection: it is mostly there already.
        Connection& c = conns.emplace_back(std::move(conn), Clock::now() + REQUEST_TIMEOUT);
        if (auto r = c.step(); !r) report(r.error());
        if (c.done()) conns.pop_back();
    }
}

}  // namespace

ExporterHandle& ExporterHandle::operator=(ExporterHandle&& other) noexcept {
    if (this != &other) {
        if (thread && thread->joinable()) thread->detach();
        exporter_stop_flag = std::move(other.exporter_stop_flag);
        thread = std::move(other.thread);
        other.thread.reset();
        port = other.port;
    }
    return *this;
}

ExporterHandle::~ExporterHandle() {
    if (thread && thread->joinable()) thread->detach();
}

Result<ExporterHandle, conf::IoError> start_exporter(std::uint16_t port) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return err(conf::IoError::from_errno(errno));
    const int one = 1;
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return err(conf::IoError::from_errno(errno));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), LISTEN_BACKLOG) != 0) {
        return err(conf::IoError::from_errno(errno));
    }
    // Best effort: without it silent connections are accepted at once and closed as they crowd.
    const int defer = DEFER_ACCEPT_SECS;
    (void)::setsockopt(listener.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return err(conf::IoError::from_errno(errno));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return err(conf::IoError::from_errno(errno));
    }
    ExporterHandle handle;
    handle.exporter_stop_flag = flag;
    handle.port = ntohs(addr.sin_port);
    // The kernel keeps 15 characters of the name: "prometheus-expo".
    auto started =
        thread::start_thread("prometheus-exporter", [fd = listener.get(), flag] { run_exporter(fd, flag); });
    if (!started) return err(conf::IoError::from_errno(started.error()));
    handle.thread.emplace(std::move(started).value());
    listener.release();
    return handle;
}

void stop_exporter(ExporterHandle& handle) {
    if (handle.exporter_stop_flag) handle.exporter_stop_flag->store(true);
    if (handle.thread) {
        thread::Thread t = std::move(*handle.thread);
        handle.thread.reset();
        t.join();
    }
}

void run_exporter(int listen_fd, std::shared_ptr<std::atomic<bool>> stop_flag) {
    Fd listener(listen_fd);
    const std::size_t cap = connection_cap();
    std::vector<Connection> conns;  // oldest first
    std::vector<pollfd> fds;
    bool failing = false;  // within a run of accept failures, reported once
    bool crowded = false;  // within a run of connections closed to make room, reported once
    Clock::time_point accept_pause_until{};
    for (;;) {
        if (stop_flag->load()) return;
        // One wait for everything: the listener (unless pausing after an accept failure) and every
        // connection, until the nearest deadline, and never longer than the stop flag may go unseen.
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = now + IDLE_PAUSE;
        fds.clear();
        const bool listening = now >= accept_pause_until;
        fds.push_back({listener.get(), static_cast<short>(listening ? POLLIN : 0), 0});
        if (!listening) wake = std::min(wake, accept_pause_until);
        for (const Connection& c : conns) {
            fds.push_back({c.fd(), c.events(), 0});
            wake = std::min(wake, c.deadline());
        }
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration{}));
        if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
            sleep_full(IDLE_PAUSE);
            continue;
        }

        for (std::size_t i = 0; i < conns.size(); ++i) {
            if (fds[i + 1].revents == 0) continue;
            if (auto r = conns[i].step(); !r) report(r.error());
        }
        const Clock::time_point after = Clock::now();
        for (Connection& c : conns) {
            if (!c.done() && after >= c.deadline()) report(c.timed_out());
        }
        std::erase_if(conns, [](const Connection& c) { return c.done(); });
        if (conns.size() + 1 < cap) crowded = false;

        if (listening && (fds[0].revents & POLLIN) != 0)
            accept_some(listener.get(), conns, cap, failing, crowded, accept_pause_until);
        answer_ready(conns, fds);
        std::erase_if(conns, [](const Connection& c) { return c.done(); });
    }
}

}  // namespace pelvaro::prom
