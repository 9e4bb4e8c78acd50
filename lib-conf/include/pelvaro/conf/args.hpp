// The command line: sixteen options, parsed once into Args, and the compact text forms of broker,
// ingress and hierarchy entries (checked only when a configuration is loaded).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pelvaro/conf/config.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::conf {

struct Args {
    std::optional<std::string> config;  // a path; like every value here, UTF-8
    std::optional<std::uint64_t> tick_us;
    std::optional<std::uint64_t> egress_queue_depth;
    std::optional<std::uint64_t> ring_size;
    std::optional<bool> cpu_pin;
    std::vector<std::string> brokers;
    std::vector<std::string> ingress;
    std::optional<std::string> strovik_addr;
    std::optional<std::uint16_t> strovik_port;
    std::optional<std::string> persistence_addr;
    std::optional<std::uint16_t> persistence_port;
    std::optional<bool> persistence_enabled;
    std::vector<std::string> hierarchy_mappings;
    std::optional<std::uint16_t> process_id;
    std::optional<std::string> admin_host;
    std::optional<std::uint16_t> admin_port;
    bool operator==(const Args&) const = default;
};

// The process ends without loading anything: help and version (status 0, text for stdout) or a
// malformed command line (status 2, the message and usage for stderr). A value that is not UTF-8 is
// malformed, whatever its option.
struct CommandLineExit {
    int status = 0;
    std::string out;
    std::string err;
};

// `argv` includes the program name at position 0.
std::variant<Args, CommandLineExit> parse_command_line(std::span<const std::string> argv);

// Parses the process arguments; on help, version or a malformed command line prints and exits.
Args parse_args_or_exit(int argc, const char* const* argv);

using HierarchyMapping = std::pair<std::string, std::string>;  // namespace, spec file

// "NAME:host:port[:username:password]"
Result<BrokerConfig, std::string> parse_broker_spec(std::string_view text);
// "[NAMESPACE:]BROKER:client_id:[shared_count:]topic"
Result<IngressConfig, std::string> parse_ingress_spec(std::string_view text);
// "NAMESPACE:SPEC_FILE", split at the first colon.
Result<HierarchyMapping, std::string> parse_hierarchy_mapping(std::string_view text);

}  // namespace pelvaro::conf
