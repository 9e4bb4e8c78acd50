// UTF-8 checking, decoding and repair for the whole project. Well-formed means what the Unicode
// standard allows: no overlong forms, no surrogates (U+D800..U+DFFF), nothing past U+10FFFF, no
// sequence cut short. Header-only: the per-message checks on the data path inline it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace pelvaro::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

namespace detail {

// Byte count a lead byte announces and the range its second byte must lie in; len 0 for a byte that
// cannot start a sequence (a continuation byte, C0, C1, F5..FF).
struct Lead {
    std::size_t len;
    unsigned lo, hi;
};

constexpr Lead lead(unsigned char c) noexcept {
    if (c < 0x80) return {1, 0, 0};
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c >= 0xE0 && c <= 0xEF)
        return {3, c == 0xE0 ? 0xA0u : 0x80u, c == 0xED ? 0x9Fu : 0xBFu};  // overlong, surrogates
    if (c >= 0xF0 && c <= 0xF4)
        return {4, c == 0xF0 ? 0x90u : 0x80u, c == 0xF4 ? 0x8Fu : 0xBFu};  // overlong, > U+10FFFF
    return {0, 0, 0};
}

// How many bytes from s[0] form the longest prefix of a well-formed sequence (at most lead.len).
constexpr std::size_t fitting(std::string_view s, const Lead& l) noexcept {
    std::size_t k = 1;
    for (; k < l.len && k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if (b < (k == 1 ? l.lo : 0x80u) || b > (k == 1 ? l.hi : 0xBFu)) break;
    }
    return k;
}

}  // namespace detail

// How many bytes a sequence starting with `c` takes (1 to 4), or 0 for a byte that cannot start one.
constexpr std::size_t lead_length(unsigned char c) noexcept {
    return detail::lead(c).len;
}

// Length of the well-formed sequence that starts `s` (1 to 4), or 0 when it is malformed or cut short.
// `s` must not be empty.
constexpr std::size_t sequence_length(std::string_view s) noexcept {
    const auto l = detail::lead(static_cast<unsigned char>(s[0]));
    if (l.len <= 1) return l.len;
    return detail::fitting(s, l) == l.len ? l.len : 0;
}

// Length of the maximal subpart of an ill-formed sequence at the start of `s` (at least 1): the bytes
// a decoder replaces by one U+FFFD. Meaningful only where sequence_length(s) == 0.
constexpr std::size_t maximal_subpart(std::string_view s) noexcept {
    const auto l = detail::lead(static_cast<unsigned char>(s[0]));
    return l.len <= 1 ? 1 : detail::fitting(s, l);
}

// True when all of `s` is well-formed. ASCII runs go eight bytes at a time.
inline bool valid(std::string_view s) noexcept {
    const std::size_t n = s.size();
    // Names and most values are plain ASCII: one look at every byte's top bit settles them without a
    // branch per word (the last word overlaps the one before).
    if (n >= 8) {
        std::uint64_t any = 0, w = 0;
        for (std::size_t k = 0; k + 8 <= n; k += 8) {
            std::memcpy(&w, s.data() + k, 8);
            any |= w;
        }
        std::memcpy(&w, s.data() + n - 8, 8);
        if (((any | w) & 0x8080808080808080ULL) == 0) return true;
    }
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = sequence_length(s.substr(i));
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Where the first ill-formed sequence starts, or nothing.
inline std::optional<std::size_t> first_invalid(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = sequence_length(s.substr(i));
        if (len == 0) return i;
        i += len;
    }
    return std::nullopt;
}

// Decodes the sequence at s[i] and advances `i` past it; a malformed one gives nothing and advances
// `i` by one byte. `i` must be inside `s`.
constexpr std::optional<char32_t> decode(std::string_view s, std::size_t& i) noexcept {
    const std::size_t len = sequence_length(s.substr(i));
    if (len == 0) {
        ++i;
        return std::nullopt;
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = len == 1 ? b0 : b0 & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    i += len;
    return cp;
}

namespace detail {

// `s` with each ill-formed stretch replaced by U+FFFD: one per maximal subpart, or one per byte.
inline std::string repair(std::string_view s, bool per_byte) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = sequence_length(s.substr(i));
        if (len != 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += kReplacement;
            i += per_byte ? 1 : maximal_subpart(s.substr(i));
        }
    }
    return out;
}

}  // namespace detail

// `s` with each maximal subpart of an ill-formed sequence replaced by one U+FFFD, as decoders
// commonly do: "\xE2\x82" (cut short) gives one replacement, "\xC0\xAF" (overlong) two.
inline std::string lossy(std::string_view s) {
    return detail::repair(s, false);
}

// `s` with every byte of an ill-formed sequence replaced by its own U+FFFD: "\xE2\x82" gives two
// replacements. Keeps the byte count of a damaged stretch visible.
inline std::string lossy_per_byte(std::string_view s) {
    return detail::repair(s, true);
}

// True for the characters Unicode gives the White_Space property.
constexpr bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// `s` without leading and trailing White_Space. `s` must be well-formed.
constexpr std::string_view trim_white_space(std::string_view s) noexcept {
    while (!s.empty()) {
        std::size_t end = 0;
        const auto cp = decode(s, end);
        if (!cp || !is_white_space(*cp)) break;
        s.remove_prefix(end);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t end = start;
        const auto cp = decode(s, end);
        if (!cp || end != s.size() || !is_white_space(*cp)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// Appends the UTF-8 form of `cp` (a Unicode scalar value).
inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace pelvaro::utf8
