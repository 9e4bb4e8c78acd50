#include "pelvaro/utf8/escape.hpp"

#include <algorithm>
#include <cstddef>

#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::utf8 {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool not_c0_or_del(char32_t c) {
    return c >= 0x20 && c != 0x7F;
}

bool not_control(char32_t c) {
    return not_c0_or_del(c) && (c < 0x80 || c >= 0xA0);
}

// Not a control character, and not one that prints as nothing or breaks a line.
bool printable(char32_t c) {
    if (!not_control(c)) return false;
    if (c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
    return c < 0x200B || c > 0x200F;  // zero-width and direction marks
}

// How a \u{..} style walks a text and which characters it writes as they are.
struct Style {
    bool code_points;         // decode UTF-8 (a malformed byte shows as U+FFFD), else walk bytes
    bool quoted;              // in double quotes, with \" and \\ escaped
    bool named;               // \n \r \t rather than \u{..}
    bool named_nul;           // \0 rather than \u{0}
    bool (*shown)(char32_t);  // written as it stands
};

const char* named_escape(char32_t c, bool nul) {
    switch (c) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case 0:
            return nul ? "\\0" : nullptr;
        default:
            return nullptr;
    }
}

void append_code(std::string& out, char32_t c) {
    char digits[8];
    std::size_t n = 0;
    do {
        digits[n++] = kHex[c & 0xF];
        c >>= 4;
    } while (c != 0);
    out += "\\u{";
    while (n > 0) out += digits[--n];
    out += '}';
}

// Appends the character at text[i] as `style` writes it and moves `i` past it.
void append_escaped(std::string& out, std::string_view text, std::size_t& i, const Style& style) {
    const std::size_t start = i;
    char32_t c = 0;
    if (!style.code_points) {
        c = static_cast<unsigned char>(text[i++]);
    } else if (const auto cp = decode(text, i)) {
        c = *cp;
    } else {
        out += kReplacement;
        return;
    }
    const char* name = style.named ? named_escape(c, style.named_nul) : nullptr;
    if (style.quoted && (c == '"' || c == '\\')) {
        out += '\\';
        out += static_cast<char>(c);
    } else if (name != nullptr) {
        out += name;
    } else if (style.shown(c)) {
        out.append(text.substr(start, i - start));
    } else {
        append_code(out, c);
    }
}

// Stops before the character whose escaped form would take the output past `max_bytes`; `cut` tells
// whether it did.
std::string escape(std::string_view text, const Style& style, std::size_t max_bytes = std::string::npos,
                   bool* cut = nullptr) {
    std::string out;
    out.reserve(std::min(text.size(), max_bytes) + 2);
    if (style.quoted) out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t before = out.size();
        append_escaped(out, text, i, style);
        if (out.size() > max_bytes) {
            out.resize(before);
            if (cut != nullptr) *cut = true;
            break;
        }
    }
    if (style.quoted) out += '"';
    return out;
}

std::string escape_log_text(std::string_view text, bool escape_malformed) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = sequence_length(text.substr(i));
        if (const char* name = named_escape(c, false)) {
            out += name;
        } else if (c < 0x20 || c == 0x7F || (len == 0 && escape_malformed)) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls (NEL, CSI, ...)
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            out += "\\u{";
            out += kHex[c1 >> 4];
            out += kHex[c1 & 15];
            out += '}';
        } else {
            out.append(text.substr(i, len == 0 ? 1 : len));
        }
        i += len == 0 ? 1 : len;
    }
    return out;
}

// A string literal's body: quote and backslash, the named escapes, \u00XX for the other controls.
std::string escape_literal(std::string_view text, const char* hex, bool named_bf, bool del) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const char* name = named_escape(c, false);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (name != nullptr) {
            out += name;
        } else if (named_bf && (c == '\b' || c == '\f')) {
            out += c == '\b' ? "\\b" : "\\f";
        } else if (c < 0x20 || (del && c == 0x7F)) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

// Controls and malformed text escaped, everything else as it stands.
constexpr Style kControlStyle{
    .code_points = true, .quoted = false, .named = false, .named_nul = false, .shown = not_control};

}  // namespace

std::string escape_control(std::string_view text) {
    return escape(text, kControlStyle);
}

bool shown_as_is(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (!not_c0_or_del(c)) return false;
            ++i;
            continue;
        }
        const std::size_t len = sequence_length(text.substr(i));
        if (len == 0) return false;
        if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;  // C1
        i += len;
    }
    return true;
}

std::string escape_control_cut(std::string_view text, std::size_t max_bytes) {
    bool cut = false;
    std::string out = escape(text, kControlStyle, max_bytes, &cut);
    if (cut) out += "… (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string quote(std::string_view text) {
    return escape(
        text, {.code_points = true, .quoted = true, .named = true, .named_nul = true, .shown = printable});
}

std::string escape_control_bytes(std::string_view text) {
    return escape(
        text,
        {.code_points = false, .quoted = false, .named = true, .named_nul = true, .shown = not_c0_or_del});
}

std::string quote_bytes_coded_nul(std::string_view text) {
    return escape(
        text,
        {.code_points = false, .quoted = true, .named = true, .named_nul = false, .shown = not_c0_or_del});
}

std::string escape_log(std::string_view text) {
    return escape_log_text(text, true);
}

std::string escape_log_keeping_malformed(std::string_view text) {
    return escape_log_text(text, false);
}

std::string escape_json(std::string_view text) {
    return escape_literal(text, kHex, true, false);
}

std::string escape_toml(std::string_view text) {
    return escape_literal(text, "0123456789ABCDEF", false, true);
}

}  // namespace pelvaro::utf8
