// Small text helpers shared by the configuration sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelvaro::conf::detail {

bool valid_utf8(std::string_view text);

// An optional leading '+' then one or more ASCII digits and nothing else, at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// The value of an environment variable; a missing one or one that is not UTF-8 gives nothing.
std::optional<std::string> env_text(const char* name);

}  // namespace pelvaro::conf::detail
