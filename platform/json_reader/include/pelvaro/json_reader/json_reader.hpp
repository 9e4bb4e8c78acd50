// The reader of JSON from outside other than MQTT payloads (administration messages, audit lines,
// hierarchy files): nlohmann's SAX parser with the nesting bounded while reading, so no caller's stack
// ever sees an attacker's depth. Strings must be valid UTF-8 (nlohmann refuses anything else).
// MQTT payloads go through the payload converter's own allocation-free reader (lib-json) instead.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelvaro/result.hpp"

namespace pelvaro::json_reader {

// Containers nested deeper than this (the outermost counting as 1) are refused.
inline constexpr std::size_t kMaxDepth = 128;

using Events = nlohmann::json_sax<nlohmann::json>;

// Feeds the events of the one JSON value of `text` (white space around it allowed) to `events`.
// Errors: nlohmann's parse error without its "[json.exception...] " tag (it names line, column and
// cause), "recursion limit exceeded", "binary values are not JSON", a NUL byte after the value, or
// "invalid JSON" when `events` stops the reading itself. `events.parse_error` is never called.
Result<void, std::string> read_events(std::string_view text, Events& events,
                                      std::size_t max_depth = kMaxDepth);

struct Value {
    nlohmann::json value;
    // Every member whose key occurs more than once in its object, as its path of keys from the top,
    // for members reached through objects only (a repeat inside an array is not recorded).
    std::set<std::vector<std::string>> repeated;
};

// The JSON value of `text`, built without recursion on its depth; a later member of a repeated key
// replaces the earlier one and is named in `repeated`.
Result<Value, std::string> read_value(std::string_view text, std::size_t max_depth = kMaxDepth);

// The UTF-8 helpers of pelvaro/utf8 under the names the readers' callers use.
// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);
// `bytes` as UTF-8 with every byte of an invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pelvaro::json_reader
