// Pieces of the TOML reader shared between its source files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/toml/text.hpp"
#include "pelvaro/toml/toml.hpp"

namespace pelvaro::toml::detail {

// Deepest nesting of tables and arrays a document may have: keeps the reader, the destructor of the
// tree and every walker over it far from the end of the stack whatever the input.
inline constexpr std::size_t kMaxDepth = 128;

// A UTF-8 byte-order mark some editors write first; the reader skips it, and so must everything that
// looks at the text the reader saw.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Numbers, booleans, inf/nan and date-times: `token` is the whole literal. Fills `out` (kind and
// payload, not the span) or returns the error message.
std::optional<std::string> parse_scalar(std::string_view token, Value& out);

// Byte ranges of the values of `password` keys in a TOML text, in text order, never overlapping.
std::vector<Span> password_spans(std::string_view text);

}  // namespace pelvaro::toml::detail
