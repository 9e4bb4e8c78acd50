// The Prometheus endpoint: a small HTTP/1.1 responder on its own thread, serving its connections side by
// side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "pelvaro/conf/errors.hpp"
#include "pelvaro/result.hpp"
#include "pelvaro/thread/thread.hpp"

namespace pelvaro::prom {

inline constexpr std::uint16_t EXPORTER_PORT = 9878;
// A connection must deliver its whole request within this time, and take its response within as much again;
// a silent or trickling client loses its connection and never holds up another.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{5};
// Connections open at once, at most (fewer when the descriptor limit is low): past it one still waiting for
// its request, or else one whose peer takes nothing of its response, is closed for the newcomer.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// Longest request line or header line, line feed included.
inline constexpr std::size_t MAX_REQUEST_LINE = 8192;

struct ExporterHandle {
    std::shared_ptr<std::atomic<bool>> exporter_stop_flag;
    std::optional<pelvaro::thread::Thread> thread;  // taken by stop_exporter
    std::uint16_t port = 0;                         // the port actually bound (useful when 0 was asked for)

    ExporterHandle() = default;
    ExporterHandle(ExporterHandle&&) noexcept = default;
    ExporterHandle& operator=(ExporterHandle&&) noexcept;
    // A handle dropped while it still holds the thread leaves the thread running on its own.
    ~ExporterHandle();
};

// Binds 0.0.0.0:<port> (address reuse, backlog 128, non-blocking) and starts "prometheus-exporter".
Result<ExporterHandle, conf::IoError> start_exporter(std::uint16_t port);
// Sets the stop flag and waits for the thread; a second call only sets the flag again.
void stop_exporter(ExporterHandle& handle);
// The thread body: serves until it sees the stop flag (within 100 ms). Owns (and closes) listen_fd.
void run_exporter(int listen_fd, std::shared_ptr<std::atomic<bool>> stop_flag);

}  // namespace pelvaro::prom
