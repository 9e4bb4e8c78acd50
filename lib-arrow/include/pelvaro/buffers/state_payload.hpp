// STATE messages: a short text or JSON-like payload that says whether a host or node is online, stored as
// one Boolean row of the ds_states buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pelvaro/buffers/hierarchy_buffer.hpp"

namespace pelvaro::buffers {

// Stores one row (metric name "ONLINE", data type 11, value online) and returns true; a payload it cannot
// read is reported on standard error and stores nothing. Never fails.
bool parse_state_payload(HierarchyBuffer& buffer, std::string_view topic,
                         std::span<const std::uint8_t> payload, std::int64_t ingress_ns);

}  // namespace pelvaro::buffers
