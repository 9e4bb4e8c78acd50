/*
 * Parses bounded unsigned decimal text and reads environment variables as UTF-8 strings.
 */
#include "source_text.hpp"

#include <cstdlib>

#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::conf::detail {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        // value * 10 + digit exceeds max exactly when value > (max - digit) / 10. With max 65535,
        // 6553 then 5 passes, but 6553 then 6 fails because 65529 / 10 is 6552.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::string> env_text(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string value(raw);
    if (!utf8::valid(value)) return std::nullopt;
    return value;
}

}  // namespace pelvaro::conf::detail
