// A FIGlet renderer for the standard font (embedded at build time), at full width: no kerning, no smushing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelvaro::console {

// The figure of `text`, one line per font row (six for the standard font), each ending in a line break;
// nothing when the text is empty or holds a character the font has no glyph for.
std::optional<std::string> figlet_standard(std::string_view text);

}  // namespace pelvaro::console
