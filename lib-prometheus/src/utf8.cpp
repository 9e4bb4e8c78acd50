#include <cstdint>
#include <string>
#include <string_view>

#include "pelvaro/prometheus/metrics.hpp"

namespace pelvaro::prom {

// Replaces each maximal invalid subpart (overlong forms, surrogates, code points past U+10FFFF, cut
// sequences, stray continuation bytes) by U+FFFD, as decoders commonly do.
std::string sanitize_utf8(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<std::uint8_t>(bytes[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j < len && i + j < n; ++j) {
            const auto b = static_cast<std::uint8_t>(bytes[i + j]);
            const std::uint8_t l = j == 1 ? lo : 0x80;
            const std::uint8_t h = j == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (j == len) {
            out.append(bytes.substr(i, len));
        } else {
            out += REPLACEMENT;
        }
        i += j;
    }
    return out;
}

}  // namespace pelvaro::prom
