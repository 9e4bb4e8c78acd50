#include "pelvaro/prometheus/exporter.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "pelvaro/fd/fd.hpp"
#include "pelvaro/prometheus/metrics.hpp"
#include "pelvaro/prometheus/sampling.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::prom {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view NOT_FOUND = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::chrono::milliseconds IDLE_PAUSE{100};

using Fd = pelvaro::fd::UniqueFd;

// Sleeps the whole time even when a signal interrupts the sleep.
void sleep_full(std::chrono::milliseconds d) {
    timespec ts{static_cast<time_t>(d.count() / 1000), static_cast<long>((d.count() % 1000) * 1'000'000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Lines of the request through a buffer of 8192 bytes, all within one deadline.
class RequestReader {
  public:
    RequestReader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

    // The bytes up to and including the next line feed, or up to the end of the stream (then possibly empty).
    Result<std::string, conf::IoError> line() {
        std::string out;
        for (;;) {
            if (pos_ == len_) {
                auto r = fill();
                if (!r) return err(std::move(r.error()));
                if (len_ == 0) break;  // end of stream
            }
            const char* begin = buf_ + pos_;
            const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', len_ - pos_));
            const std::size_t take = nl ? static_cast<std::size_t>(nl - begin) + 1 : len_ - pos_;
            if (out.size() + take > MAX_REQUEST_LINE) {
                return err(conf::IoError::invalid_data("request line longer than 8192 bytes"));
            }
            out.append(begin, take);
            pos_ += take;
            if (nl) break;
        }
        if (!utf8::valid(out)) return err(conf::IoError::invalid_data("stream did not contain valid UTF-8"));
        return out;
    }

  private:
    Result<void, conf::IoError> fill() {
        pos_ = len_ = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) return err(conf::IoError::other("request not complete within 5 s"));
            pollfd p{fd_, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0) {
                if (errno == EINTR) continue;
                return err(conf::IoError::from_errno(errno));
            }
            if (n == 0) continue;  // the deadline check above ends the wait
            const ssize_t got = ::recv(fd_, buf_, sizeof buf_, 0);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return err(conf::IoError::from_errno(errno));
            }
            len_ = static_cast<std::size_t>(got);
            return Ok{};
        }
    }

    int fd_;
    Clock::time_point deadline_;
    char buf_[8192];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

Result<void, conf::IoError> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return err(conf::IoError::other("write timed out"));
            return err(conf::IoError::from_errno(errno));
        }
        if (n == 0) return err(conf::IoError::other("failed to write whole buffer"));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok{};
}

Result<void, conf::IoError> serve(int fd) {
    // A client that stops reading the response cannot hold the thread either.
    timeval tv{static_cast<time_t>(REQUEST_TIMEOUT.count()), 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    RequestReader reader(fd, Clock::now() + REQUEST_TIMEOUT);
    auto request = reader.line();
    if (!request) return err(std::move(request.error()));
    if (request->size() < 12 || std::string_view(*request).substr(0, 12) != "GET /metrics") {
        return write_all(fd, NOT_FOUND);
    }
    for (;;) {
        auto header = reader.line();
        if (!header) return err(std::move(header.error()));
        if (header->empty() || *header == "\r\n") break;
    }
    collect_process_metrics();
    const std::string body = encode_metrics();
    std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: ";
    response += std::to_string(body.size());
    response += "\r\n\r\n";
    response += body;
    return write_all(fd, response);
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
        ::listen(listener.get(), 128) != 0) {
        return err(conf::IoError::from_errno(errno));
    }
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
    bool failing = false;  // within a run of accept failures, reported once
    for (;;) {
        if (stop_flag->load()) return;
        Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0) {
            const int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) {
                failing = false;
                sleep_full(IDLE_PAUSE);
                continue;
            }
            if (e == EINTR || e == ECONNABORTED) continue;
            // Out of descriptors and the like: pause instead of spinning, one line per run of failures.
            if (!failing) {
                std::fprintf(stderr, "Prometheus accept error: %s\n",
                             conf::IoError::from_errno(e).display().c_str());
                failing = true;
            }
            sleep_full(IDLE_PAUSE);
            continue;
        }
        failing = false;
        // Accepted sockets do not inherit O_NONBLOCK on Linux; the reader waits with poll and a deadline.
        if (auto r = serve(conn.get()); !r) {
            std::fprintf(stderr, "Prometheus request error: %s\n", r.error().display().c_str());
        }
    }
}

}  // namespace pelvaro::prom
