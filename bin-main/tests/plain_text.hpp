// Test helper: console text as a person reads it.
#pragma once

#include <string>
#include <string_view>

namespace pelvaro::service {

// `text` without its colour sequences (ESC up to the closing 'm').
inline std::string plain(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            while (i < text.size() && text[i] != 'm') ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace pelvaro::service
