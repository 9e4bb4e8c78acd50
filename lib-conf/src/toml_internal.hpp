// Pieces of the TOML reader shared between its source files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/conf/toml.hpp"

namespace pelvaro::conf::toml::detail {

// Deepest nesting of tables and arrays a document may have: keeps the reader, the destructor of the
// tree and every walker over it far from the end of the stack whatever the input.
inline constexpr std::size_t kMaxDepth = 128;

// The first byte range that is not well-formed UTF-8 (overlong forms, surrogates and code points
// beyond U+10FFFF included), or nothing.
std::optional<Span> invalid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t cp);

// Numbers, booleans, inf/nan and date-times: `token` is the whole literal. Fills `out` (kind and
// payload, not the span) or returns the error message.
std::optional<std::string> parse_scalar(std::string_view token, Value& out);

// Byte ranges of the values of `password` keys in a TOML text, in text order, never overlapping.
std::vector<Span> password_spans(std::string_view text);

}  // namespace pelvaro::conf::toml::detail
