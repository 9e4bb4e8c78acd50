// Finding the values of `password` keys in TOML text, so that error reports never show them. The
// scanner is tolerant: it runs on documents the reader refused and never fails.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::toml {

namespace detail {

namespace {

constexpr std::string_view kSecretKey = "password";

bool bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::size_t skip_blanks(std::string_view t, std::size_t i) {
    while (i < t.size() && blank(t[i])) ++i;
    return i;
}

// End of a quoted string starting at i (which holds the quote). Single-line strings end at the
// closing quote or before the end of the line; multi-line ones at the closing delimiter or the end.
std::size_t string_end(std::string_view t, std::size_t i) {
    const char q = t[i];
    const bool basic = q == '"';
    if (t.substr(i, 3) == std::string_view(basic ? "\"\"\"" : "'''")) {
        std::size_t j = i + 3;
        while (j < t.size()) {
            if (basic && t[j] == '\\') {
                j += 2;
            } else if (t.substr(j, 3) == t.substr(i, 3)) {
                j += 3;
                for (int extra = 0; extra < 2 && j < t.size() && t[j] == q; ++extra) ++j;
                return j;
            } else {
                ++j;
            }
        }
        return t.size();
    }
    std::size_t j = i + 1;
    while (j < t.size() && t[j] != '\n') {
        if (basic && t[j] == '\\' && j + 1 < t.size() && t[j + 1] != '\n') {
            j += 2;
        } else if (t[j] == q) {
            return j + 1;
        } else {
            ++j;
        }
    }
    if (j > i + 1 && j <= t.size() && t[j - 1] == '\r') --j;  // keep the line ending as it was
    return std::min(j, t.size());
}

// End of the value text starting at i: a string, a bracketed array or inline table (brackets
// matched, strings and comments skipped), or a bare literal.
std::size_t value_end(std::string_view t, std::size_t i) {
    if (i >= t.size()) return i;
    const char c = t[i];
    if (c == '"' || c == '\'') return string_end(t, i);
    if (c == '[' || c == '{') {
        std::size_t depth = 0;
        std::size_t j = i;
        while (j < t.size()) {
            const char d = t[j];
            if (d == '"' || d == '\'') {
                j = string_end(t, j);
                continue;
            }
            if (d == '#') {
                while (j < t.size() && t[j] != '\n') ++j;
                continue;
            }
            if (d == '[' || d == '{') ++depth;
            if ((d == ']' || d == '}') && --depth == 0) return j + 1;
            ++j;
        }
        return t.size();
    }
    std::size_t j = i;
    while (j < t.size() && !blank(t[j]) && t[j] != ',' && t[j] != ']' && t[j] != '}' && t[j] != '#' &&
           t[j] != '\n' && t[j] != '\r') {
        ++j;
    }
    return j;
}

// The text of a basic-string key with its escapes resolved, as the reader reads it (so that
// "pass\u0077ord" is a password key too). Malformed escapes are kept as they stand.
std::string unescape_key(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            out += raw[i];
            continue;
        }
        const char e = raw[i + 1];
        const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits != 0) {
            std::uint32_t cp = 0;
            std::size_t k = 0;
            for (; k < digits && i + 2 + k < raw.size(); ++k) {
                const char h = raw[i + 2 + k];
                const int v = h >= '0' && h <= '9'   ? h - '0'
                              : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                     : -1;
                if (v < 0) break;
                cp = cp << 4 | static_cast<std::uint32_t>(v);
            }
            if (k == digits && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
                utf8::append(out, static_cast<char32_t>(cp));
                i += 1 + digits;
                continue;
            }
            out += raw[i];
            continue;
        }
        static constexpr std::string_view kFrom = "btnfr\"\\";
        static constexpr std::string_view kTo = "\b\t\n\f\r\"\\";
        if (const auto at = kFrom.find(e); at != std::string_view::npos) {
            out += kTo[at];
            ++i;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// A dotted key starting at i; `last` gets the text of its last part. Returns the position after
// the key and its trailing blanks, or npos when there is no key.
std::size_t read_key(std::string_view t, std::size_t i, std::string& last) {
    bool any = false;
    for (;;) {
        i = skip_blanks(t, i);
        if (i < t.size() && bare_key_char(t[i])) {
            const std::size_t b = i;
            while (i < t.size() && bare_key_char(t[i])) ++i;
            last = t.substr(b, i - b);
        } else if (i < t.size() && (t[i] == '"' || t[i] == '\'')) {
            const std::size_t e = string_end(t, i);
            if (e <= i + 1 || t[e - 1] != t[i]) return std::string_view::npos;
            const std::string_view raw = t.substr(i + 1, e - i - 2);
            last = t[i] == '"' ? unescape_key(raw) : std::string(raw);
            i = e;
        } else {
            return any ? i : std::string_view::npos;
        }
        any = true;
        i = skip_blanks(t, i);
        if (i >= t.size() || t[i] != '.') return i;
        ++i;
    }
}

// `password = value` written inside a comment (say, a setting commented out) is a secret as well.
void scan_comment(std::string_view t, std::size_t begin, std::size_t end, std::vector<Span>& out) {
    const std::string_view line = t.substr(0, end);
    std::size_t i = begin;
    while ((i = line.find(kSecretKey, i)) != std::string_view::npos) {
        const std::size_t key_end = i + kSecretKey.size();
        const bool starts_word = i == begin || !bare_key_char(line[i - 1]);
        std::size_t j = key_end;
        if (j < line.size() && (line[j] == '"' || line[j] == '\'')) ++j;
        j = skip_blanks(line, j);
        if (starts_word && (key_end >= line.size() || !bare_key_char(line[key_end])) && j < line.size() &&
            line[j] == '=') {
            const std::size_t vs = skip_blanks(line, j + 1);
            const std::size_t ve = value_end(line, vs);
            if (ve > vs) out.push_back({vs, ve});
            i = std::max(ve, key_end);
        } else {
            i = key_end;
        }
    }
}

}  // namespace

std::vector<Span> password_spans(std::string_view t) {
    enum class Want { Key, Value, After };
    std::vector<Span> out;
    std::vector<char> open;  // '[' and '{' of the arrays and inline tables around the scan point
    Want want = Want::Key;
    std::size_t i = t.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '\n') {
            ++i;
            if (open.empty() || open.back() == '{') {  // inline tables end with their line
                open.clear();
                want = Want::Key;
            }
            continue;
        }
        if (blank(c) || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') {
            std::size_t e = i;
            while (e < t.size() && t[e] != '\n') ++e;
            scan_comment(t, i + 1, e, out);
            i = e;
            continue;
        }
        if (want == Want::Key && c == '[' && open.empty()) {  // a table header
            ++i;
            while (i < t.size() && t[i] != '\n' && t[i] != '#') {
                i = (t[i] == '"' || t[i] == '\'') ? string_end(t, i) : i + 1;
            }
            continue;
        }
        if (want == Want::Key && c != ',' && c != '}' && c != ']') {
            std::string last;
            const std::size_t after = read_key(t, i, last);
            if (after != std::string_view::npos && after < t.size() && t[after] == '=') {
                i = after + 1;
                want = Want::Value;
                if (last == kSecretKey) {
                    const std::size_t vs = skip_blanks(t, i);
                    const std::size_t ve = value_end(t, vs);
                    if (ve > vs) out.push_back({vs, ve});
                    i = ve;
                    want = Want::After;
                }
                continue;
            }
            want = Want::Value;  // not a key: read on as a value
        }
        switch (c) {
            case '[':
            case '{':
                open.push_back(c);
                want = c == '{' ? Want::Key : Want::Value;
                ++i;
                continue;
            case ']':
            case '}':
                if (!open.empty()) open.pop_back();
                want = Want::After;
                ++i;
                continue;
            case ',':
                want = !open.empty() && open.back() == '{' ? Want::Key : Want::Value;
                ++i;
                continue;
            case '=':
                want = Want::Value;
                ++i;
                continue;
            default:
                break;
        }
        if (c == '"' || c == '\'') {
            i = string_end(t, i);
        } else {
            i = std::max(value_end(t, i), i + 1);
        }
        want = Want::After;
    }
    return out;
}

}  // namespace detail

std::string mask_passwords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const Span& s : detail::password_spans(text)) {
        out.append(text.substr(at, s.start - at));
        out += "***";
        at = s.end;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace pelvaro::toml
