// Small text helpers shared by the configuration sources.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace pelvaro::conf::detail {

// An optional leading '+' then one or more ASCII digits and nothing else, at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// parse_unsigned up to the largest T.
template <class T>
std::optional<T> parse_uint(std::string_view text) {
    const auto v = parse_unsigned(text, std::numeric_limits<T>::max());
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
}

// The value of an environment variable; a missing one or one that is not UTF-8 gives nothing.
std::optional<std::string> env_text(const char* name);

}  // namespace pelvaro::conf::detail
