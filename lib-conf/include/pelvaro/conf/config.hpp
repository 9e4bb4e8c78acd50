// The service configuration: seven sections, the built-in defaults, and the reader that turns a parsed
// TOML document into a Config. A key no source set stays unset; each consumer applies its own fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/toml/toml.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::conf {

static_assert(sizeof(std::size_t) == 8, "sizes in the configuration are 64-bit");

// "default" or "realtime" in every textual form; names are case-sensitive.
enum class SchedulingPolicy { Default, Realtime };

std::string_view scheduling_name(SchedulingPolicy policy);
std::optional<SchedulingPolicy> scheduling_from_name(std::string_view name);

struct PipelineConfig {
    std::optional<std::uint64_t> tick_us;
    std::optional<std::size_t> egress_queue_depth;
    std::optional<std::size_t> ring_size;
    bool operator==(const PipelineConfig&) const = default;
};

struct ThreadingConfig {
    std::optional<bool> cpu_pin;
    std::optional<std::uint8_t> realtime_priority;
    std::optional<SchedulingPolicy> scheduling;
    bool operator==(const ThreadingConfig&) const = default;
};

struct BrokerConfig {
    std::string name;
    std::string host;
    std::uint16_t port = 1883;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::uint8_t> qos;
    std::optional<std::uint16_t> keepalive_s;
    bool operator==(const BrokerConfig&) const = default;
};

struct IngressConfig {
    std::string namespace_ = "default";  // `namespace` in every textual form
    std::string broker;
    std::string client_id;
    std::optional<std::uint16_t> shared_count;
    std::string topic;
    std::optional<std::string> hierarchy_spec_file;
    bool operator==(const IngressConfig&) const = default;
};

struct StrovikConfig {
    std::optional<std::string> addr;
    std::optional<std::uint16_t> port;
    bool operator==(const StrovikConfig&) const = default;
};

struct PersistenceConfig {
    std::optional<std::string> addr;
    std::optional<std::uint16_t> port;
    std::optional<bool> enabled;
    bool operator==(const PersistenceConfig&) const = default;
};

struct AdminConfig {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    bool operator==(const AdminConfig&) const = default;
};

struct Config {
    std::optional<PipelineConfig> pipeline;
    std::optional<ThreadingConfig> threading;
    std::vector<BrokerConfig> broker;
    std::vector<IngressConfig> ingress;
    std::optional<StrovikConfig> strovik;
    std::optional<PersistenceConfig> persistence;
    std::optional<AdminConfig> admin;
    bool operator==(const Config&) const = default;
};

// Every section present with its defaults, both lists empty, realtime_priority and scheduling unset.
Config default_config();

// Reads a parsed document into a Config: unknown keys are ignored (but walked for overflowed
// literals), keys are visited in ascending byte order and the first failure is returned with its key
// path and span. `input` is the document text the errors point into (may be null).
Result<Config, toml::TomlError> config_from_toml(const toml::Table& document,
                                                 std::shared_ptr<const std::string> input);

}  // namespace pelvaro::conf
