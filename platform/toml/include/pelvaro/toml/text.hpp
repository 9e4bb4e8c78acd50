// UTF-8 helpers of the TOML reader that other text handling shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pelvaro/toml/toml.hpp"

namespace pelvaro::toml {

// The first byte range that is not well-formed UTF-8 (overlong forms, surrogates and code points
// beyond U+10FFFF included), or nothing.
std::optional<Span> invalid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t cp);

// Double-quoted text with \\ \" \n \r \t \0 escapes and \u{..} for other non-printable characters;
// malformed UTF-8 shows as U+FFFD, so the result is always UTF-8.
std::string debug_quote(std::string_view text);

}  // namespace pelvaro::toml
