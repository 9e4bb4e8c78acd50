// Sparkplug B payloads into category rows: the decoder's row sink, alias names and the rebirth mark.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/sparkplug/wire.hpp"

namespace pelvaro::subscriber {

// Prefix of metric names that stand in for a name the node has not told us: seeing one asks for a BIRTH.
inline constexpr std::string_view ALIAS_PLACEHOLDER_PREFIX = "__korvo_alias::";

// One row per metric with a storable value, named by its name, else its node's alias map, else its alias
// digits, else "unknown". Sets buffer.needs_rebirth to whether a resolved name carries the placeholder
// prefix. A malformed payload gives one "[DECODE ERROR]" line, needs_rebirth 0 and the result 0; rows
// appended before the error stay. Returns the rows appended.
std::uint64_t decode_payload(buffers::HierarchyBuffer& buffer, std::string_view topic,
                             std::span<const std::uint8_t> payload, std::int64_t ingress_ns);

class AliasMap;
namespace detail {
// decode_payload always through its two passes (it takes one pass for the usual payload when it can), and
// the node alias map it decodes a message against: for tests that compare the two.
std::uint64_t decode_in_two_passes(buffers::HierarchyBuffer& buffer, std::string_view topic,
                                   std::span<const std::uint8_t> payload, std::int64_t ingress_ns,
                                   const AliasMap* aliases);
const AliasMap* message_alias_map(buffers::HierarchyBuffer& buffer, std::string_view topic);
}  // namespace detail

// The "[DECODE ERROR] topic={} bytes={} err={}" line, topic escaped like the STATE lines.
std::string decode_error_line(std::string_view topic, std::size_t payload_len,
                              const sparkplug::SparkplugDecodeError& error);
void report_decode_error(std::string_view topic, std::size_t payload_len,
                         const sparkplug::SparkplugDecodeError& error);

}  // namespace pelvaro::subscriber
