// Ingress resolution (an ingress entry joined with its broker), lane expansion of shared subscriptions,
// the endpoint addresses, and the diff of a new configuration against the stored one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/conf/config.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::conf {

struct LaneConfig {
    std::string namespace_;
    std::string key_prefix;  // the broker entry's name
    std::string host;
    std::string client_id;
    std::string topic;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> hierarchy_spec_file;
    std::optional<std::uint16_t> shared_count;
    std::optional<std::uint16_t> keepalive_s;
    std::optional<std::uint8_t> qos;
    std::uint16_t port = 1883;
    bool operator==(const LaneConfig&) const = default;
};

// One entry per ingress entry, in list order, joined with the first broker of that name; shared_count
// is not expanded. Fails with "unknown broker '{}' for namespace '{}'".
Result<std::vector<LaneConfig>, std::string> resolve_ingress(const Config& config);

// The section's addr when set (also when empty), else "127.0.0.1".
std::string strovik_addr(const Config& config);
std::string persistence_addr(const Config& config);

// How many lanes the expansion makes of one entry: its shared_count when that is 2 or more, else 1.
std::uint16_t expanded_lane_count(const LaneConfig& lane);

// One lane per entry with shared_count < 2 (its shared_count set to 1); n lanes for shared_count n >= 2,
// each on the shared topic ("$share/workers/{topic}" unless it already begins with "$share/") with the
// client id "{client_id}-{i}-{12 random hex digits}". Fails only when the random source fails.
Result<std::vector<LaneConfig>, std::string> expand_lanes(const std::vector<LaneConfig>& lanes);

// Digits of the random fragment in a shared lane's client id.
inline constexpr std::size_t kSharedFragmentLength = 12;

// Lane `index` of a shared entry (shared_count >= 2), with the given fragment in its client id.
LaneConfig shared_lane(const LaneConfig& lane, std::uint16_t index, std::string_view fragment);

struct ConfigDiff {
    std::vector<std::string> restart_sections;  // "pipeline", "strovik", "persistence", in that order
    // "ingress.broker_name" or "ingress.shared_count" (its number of lanes changed) per namespace
    std::vector<std::string> hot_reloadable;
    std::vector<std::string> mqtt_changes;     // "ingress.connection" per namespace
    std::vector<std::string> lanes_to_add;     // namespaces
    std::vector<std::string> lanes_to_remove;  // namespaces
    bool empty() const {
        return restart_sections.empty() && hot_reloadable.empty() && mqtt_changes.empty() &&
               lanes_to_add.empty() && lanes_to_remove.empty();
    }
    bool operator==(const ConfigDiff&) const = default;
};

// The change set of `next` against `stored`; fails when either has an ingress naming an unknown broker.
Result<ConfigDiff, std::string> diff_configs(const Config& stored, const Config& next);

}  // namespace pelvaro::conf
