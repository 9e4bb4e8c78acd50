// The status report printed once the engine runs (RUNTIME STATUS, Compile-time Features, READY) and
// the [stats] block printed every fifth supervision cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelvaro/conf/reload.hpp"
#include "pelvaro/engine/pipeline.hpp"

namespace pelvaro::service {

inline constexpr std::uint16_t kLiveFeedPort = 9877;
inline constexpr std::uint16_t kPrometheusPort = 9878;

using HierarchySpecs = std::vector<std::pair<std::string, std::string>>;  // (namespace, spec file)

struct StatusInputs {
    std::uint16_t process_id = 0;
    std::string process_id_source;  // "CLI", "PELVARO_PROCESS_ID" or "random"
    std::size_t active_lanes = 0;
    bool cpu_pin = true;
    HierarchySpecs hierarchy_specs;
};

std::string runtime_status_text(const StatusInputs& inputs);

// "2.0M", "2.0K", "998": a per-second rate.
std::string format_rate(double rate);

// The [stats] block: a total line and one line per lane. Rates are the change against the previous
// block over its five 100 ms cycles (0 for the first block of a pass). The total line's throughput sums
// the running lanes; its losses and failures add `ended` (lanes removed or stopped before: see
// engine::ended_lane_failures), so they count since the process started and never fall.
std::string stats_lines(std::span<const engine::LaneStatus> current,
                        const std::optional<std::vector<engine::LaneStatus>>& previous,
                        const engine::FailureCounts& ended = {});

// Writes the block to standard error with one write; a failed write is ignored.
void print_stats_lines(std::span<const engine::LaneStatus> current,
                       const std::optional<std::vector<engine::LaneStatus>>& previous,
                       const engine::FailureCounts& ended);

// The lines written when a pushed configuration arrives while the service waits for one: the non-empty
// lists of its diff (entries quoted, control characters escaped) and the number of ingress sources.
std::string config_update_text(const conf::ConfigReload& reload);

}  // namespace pelvaro::service
