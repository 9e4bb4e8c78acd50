// Where a text stops being UTF-8, as the TOML reader's errors name it.
#pragma once

#include <optional>
#include <string_view>

#include "pelvaro/toml/toml.hpp"

namespace pelvaro::toml {

// The first byte range that is not well-formed UTF-8 (overlong forms, surrogates and code points
// beyond U+10FFFF included), or nothing.
std::optional<Span> invalid_utf8(std::string_view text);

}  // namespace pelvaro::toml
