// UTF-8 checks and quoting shared by the reader, its error texts and other text handling.
#include <cstdint>
#include <cstdio>

#include "pelvaro/toml/text.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::toml {

namespace {

// A malformed sequence (cut short, overlong, a surrogate, beyond U+10FFFF) decodes as U+FFFD and
// advances by one byte, so the quoted text is always UTF-8.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    return utf8::decode(s, i).value_or(0xFFFD);
}

bool printable(std::uint32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
    if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
    if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
    return true;
}

}  // namespace

std::optional<Span> invalid_utf8(std::string_view text) {
    const auto at = utf8::first_invalid(text);
    if (!at) return std::nullopt;
    const std::string_view rest = text.substr(*at);
    // A sequence that the end of the text cuts short is named up to the end.
    if (utf8::lead_length(static_cast<unsigned char>(rest[0])) > rest.size()) return Span{*at, text.size()};
    return Span{*at, *at + utf8::maximal_subpart(rest)};
}

void append_utf8(std::string& out, char32_t cp) {
    utf8::append(out, cp);
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::uint32_t cp = next_code_point(text, i);
        switch (cp) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (printable(cp)) {
                    append_utf8(out, static_cast<char32_t>(cp));
                } else {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace pelvaro::toml
