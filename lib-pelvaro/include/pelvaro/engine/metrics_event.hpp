// Live-feed events: what a lane's tick flush sends on the process's metrics channel for every DATA batch.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "pelvaro/broadcast/channel.hpp"

namespace pelvaro::engine {

struct LaneThroughput {
    std::uint64_t msgs = 0;         // DATA slots processed since the lane's previous event
    std::uint64_t metrics = 0;      // rows of this DATA batch
    std::uint64_t snapshot_id = 0;
    std::uint32_t lane_id = 0;
    float tick_secs = 0.0F;         // counter-clock seconds since the lane's previous event
};

struct SampleRow {
    std::uint64_t snapshot_id = 0;
    std::int64_t timestamp_ns = 0;  // the row's "timestamp"
    std::string topic;
    std::string metric_name;
    std::string value;              // first non-null value column as text, "null" when none
    std::uint32_t lane_id = 0;
};

struct SampleRows {
    std::vector<SampleRow> rows;  // at most five, spread evenly over the batch
};

// Variant 0: throughput, variant 1: sample rows.
using LaneMetricsEvent = std::variant<LaneThroughput, SampleRows>;

// The process-wide live-feed channel (capacity 1024); a send without receivers is ignored.
using MetricsSender = broadcast::Sender<LaneMetricsEvent>;
using MetricsReceiver = broadcast::Receiver<LaneMetricsEvent>;
inline constexpr std::size_t METRICS_CHANNEL_CAPACITY = 1024;

}  // namespace pelvaro::engine
