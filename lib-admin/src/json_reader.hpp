// One JSON reader for outside input: nesting bounded (the service's stacks never see an attacker's
// depth), optionally refusing repeated members, invalid UTF-8 refused as nlohmann does.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelvaro::admin::detail {

inline constexpr std::size_t kMaxJsonDepth = 128;

struct ReadJson {
    nlohmann::json value;
    // Keys that occur more than once in the top-level object, and in the object under its "payload".
    std::set<std::string> repeated_top;
    std::set<std::string> repeated_payload;
};

// The one JSON value of `text` (white space around it allowed, nesting at most `max_depth`), or nothing.
std::optional<ReadJson> read_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

}  // namespace pelvaro::admin::detail
