// The live metrics feed: JSON messages for every lane batch, a 100 ms aggregate and a 2 s system report,
// sent as WebSocket text frames to every client of the metrics server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "pelvaro/broadcast/channel.hpp"
#include "pelvaro/engine/metrics_event.hpp"
#include "pelvaro/prometheus/metrics.hpp"
#include "pelvaro/sysinfo/sysinfo.hpp"

namespace pelvaro::metrics {

inline constexpr std::uint16_t METRICS_WS_PORT = 9877;
inline constexpr std::size_t METRICS_FANOUT_CAPACITY = 1024;
inline constexpr std::chrono::milliseconds AGGREGATE_PERIOD{100};
inline constexpr std::chrono::seconds SYSTEM_PERIOD{2};
inline constexpr float MIN_TICK_SECS = 1e-9F;
// The port listens on every address: the number of clients and the time a handshake may take are bounded.
inline constexpr std::size_t MAX_WS_CLIENTS = 256;
inline constexpr std::chrono::seconds WS_HANDSHAKE_TIMEOUT{5};
// A client that has taken nothing of what waits for it for this long is closed, and its slot freed. A slow
// client that takes anything at all stays; it only misses the messages it falls behind on.
inline constexpr std::chrono::seconds WS_STALL_TIMEOUT{30};

enum class Stream { Lane, Aggregate };

struct Throughput {
    Stream stream = Stream::Lane;
    std::uint64_t timestamp_ns = 0;
    std::uint64_t msgs = 0;
    std::uint64_t metrics = 0;
    float tick_secs = MIN_TICK_SECS;
    std::uint32_t lane_id = 0;
    std::uint64_t snapshot_id = 0;
};

struct SampleRow {
    std::uint64_t snapshot_id = 0;
    std::uint64_t timestamp_ns = 0;
    std::string topic;
    std::string metric_name;
    std::string value;
    std::uint32_t lane_id = 0;
};

struct System {
    std::uint64_t timestamp_ns = 0;
    float cpu_percent = 0.0F;
    std::uint64_t memory_bytes = 0;
    std::uint64_t memory_total_bytes = 0;
    std::uint32_t lane_count = 0;
    std::uint64_t batches_sent = 0;
    std::uint64_t batches_dropped = 0;
    std::uint64_t network_rx_bytes_per_sec = 0;
    std::uint64_t network_tx_bytes_per_sec = 0;
    std::uint64_t uptime_secs = 0;
    std::string os_name;
    std::string hostname;
    std::string cpu_brand;
    std::uint32_t cpu_cores = 0;
};

using MetricsMessage = std::variant<Throughput, SampleRow, System>;

// One JSON object without whitespace, members in declaration order; texts as valid UTF-8 (invalid bytes
// become U+FFFD).
std::string metrics_message_to_json(const MetricsMessage& message);

using FanoutSender = broadcast::Sender<MetricsMessage>;

// Shared by main, the server loop and the system sampler (all on the "metrics-server" thread once started).
struct MetricsServerState {
    FanoutSender fanout_sender;
    std::atomic<bool> stop{false};  // ends the server at its next poll; main never sets it
    std::atomic<std::uint64_t> batches_sent{0};
    std::uint32_t lane_count = 0;

    // The batches the lanes dropped: the same count as pelvaro_batches_dropped_total.
    std::uint64_t batches_dropped() const { return prom::batches_dropped(); }
};

// A state with a new fan-out channel whose first receiver is already dropped.
std::shared_ptr<MetricsServerState> make_metrics_server_state(std::uint32_t lane_count);

// The aggregate and lane reports of the server loop.
class ThroughputAggregator {
  public:
    explicit ThroughputAggregator(std::chrono::steady_clock::time_point start) : previous_(start) {}
    // The lane report for one event; the event counts into the next aggregate.
    Throughput lane_report(const engine::LaneThroughput& event, std::uint64_t now_ns);
    // The aggregate since the previous one; the sums start again from 0.
    Throughput aggregate_report(std::chrono::steady_clock::time_point now, std::uint64_t now_ns);

  private:
    std::uint64_t msgs_ = 0;
    std::uint64_t metrics_ = 0;
    std::uint64_t latest_snapshot_ = 0;
    std::chrono::steady_clock::time_point previous_;
};

// The system report's readings: its own reader and network list, and four facts read once.
class SystemSampler {
  public:
    // Creates the reader and takes the first readings; `finish` completes the start after a pause.
    explicit SystemSampler(sysinfo::Roots roots = {});
    void finish();
    // Takes the network baseline for the first rates.
    void baseline();
    // One report: every reading updated, rates over the nominal 2 s period.
    System sample(const MetricsServerState& state, int pid, std::uint64_t now_ns);

    const std::string& os_name() const { return os_name_; }
    const std::string& hostname() const { return hostname_; }

  private:
    std::pair<std::uint64_t, std::uint64_t> byte_sums() const;

    sysinfo::Roots roots_;
    sysinfo::SystemReader reader_;
    std::optional<sysinfo::NetworkList> network_;
    std::string os_name_;
    std::string hostname_;
    std::string cpu_brand_;
    std::uint32_t cpu_cores_ = 0;
    std::uint64_t previous_rx_ = 0;
    std::uint64_t previous_tx_ = 0;
};

struct MetricsServerOptions {
    std::uint16_t port =
        METRICS_WS_PORT;  // 0: any free port (tests); the listening line shows the port bound
    std::size_t max_clients = MAX_WS_CLIENTS;
    sysinfo::Roots roots{};
    std::chrono::milliseconds stall_timeout = WS_STALL_TIMEOUT;
};

// Body of the "metrics-server" thread: serves until the metrics channel closes, the bind fails or
// `stop` is set; then returns.
void run_metrics_server(std::shared_ptr<MetricsServerState> state, engine::MetricsReceiver events,
                        MetricsServerOptions options = {});

}  // namespace pelvaro::metrics
