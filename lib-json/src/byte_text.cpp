/*
 * Text and number helpers for the JSON converter: UTF-8 and plain-text checks, an ASCII
 * case-insensitive compare, integer parsers that reject overflow, float parsers and number
 * formatters. Float text is tried first by exact_decimal, a fast path for short decimals, then by
 * std::from_chars, and by strtod_fallback only when from_chars refuses the text or its range.
 * Formatters write into a caller's buffer, which the integer forms take to hold 32 chars, and
 * return the length without a terminating NUL; format_double writes JSON-style text in which a
 * finite value always carries a point or an exponent.
 */
#include "byte_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace pelvaro::json::detail {

namespace {

// Valid UTF-8 without C0 controls but tab, LF and CR; ASCII runs go eight bytes at a time.
bool check_plain_text(std::string_view s) noexcept {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        if (i + 8 <= n) {
            const std::uint64_t w = load8(s.data() + i);
            // A word is skipped whole only when both tests pass. Otherwise its bytes are checked
            // one by one from i, so a failure is always decided on a single byte.
            if ((w & kHigh) == 0 && control_bytes(w) == 0) {
                i += 8;
                continue;
            }
        }
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            // Tab, LF and CR are the only C0 bytes allowed; DEL (0x7F) passes.
            if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
            ++i;
            continue;
        }
        const std::size_t len = utf8::sequence_length(s.substr(i));
        // A zero length means an invalid or truncated sequence at i.
        if (len == 0) return false;
        i += len;
    }
    return true;
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// from_chars leaves the value untouched when the magnitude is out of range; strtod saturates.
double strtod_fallback(std::string_view s) noexcept {
    char small[64];
    // strtod needs a C string: inputs shorter than 64 bytes get their NUL on the stack, and longer
    // ones are copied to a heap string.
    if (s.size() < sizeof small) {
        std::memcpy(small, s.data(), s.size());
        small[s.size()] = '\0';
        return std::strtod(small, nullptr);
    }
    try {
        const std::string copy(s);
        return std::strtod(copy.c_str(), nullptr);
    } catch (...) {
        // The function is noexcept, so a failed allocation yields NaN instead of throwing.
        return std::numeric_limits<double>::quiet_NaN();
    }
}

// Unsigned decimal digits [. digits] [e|E [sign] digits] whose value is a mantissa of at most 2^53
// times a power of ten within 10^±22: both are exact doubles, so one multiplication or division gives
// the correctly rounded result, the same double from_chars returns, at a fraction of its cost.
bool exact_decimal(std::string_view s, double& out) noexcept {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::size_t i = 0;
    std::uint64_t mantissa = 0;
    int digits = 0;  // significant digits taken, leading zeros excluded
    int exp10 = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
        // Leading zeros neither change the mantissa nor count toward the digit limit: "000012" is
        // mantissa 12 with 2 digits.
        if (mantissa == 0 && s[i] == '0') continue;
        // Nineteen digits always fit in 64 bits, and a twentieth could overflow, so such input
        // goes to the slow path.
        if (++digits > 19) return false;
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && is_digit(s[i]); ++i) {
            // Each fraction digit, zeros included, moves the point one place: "0.0015" is mantissa
            // 15, exp10 -4.
            --exp10;
            if (mantissa == 0 && s[i] == '0') continue;
            if (++digits > 19) return false;
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(s[i] - '0');
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        const bool negative = i < s.size() && s[i] == '-';
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        int e = 0;
        for (; i < s.size() && is_digit(s[i]); ++i) {
            // Stops before e can overflow int; such exponents are far outside ±22 anyway.
            if (e > 1000) return false;
            e = e * 10 + (s[i] - '0');
        }
        exp10 += negative ? -e : e;
    }
    // Trailing text, or a mantissa above 2^53 that may not be an exact double, leaves the value to
    // the caller's fallback.
    if (i != s.size() || mantissa > (std::uint64_t{1} << 53)) return false;
    // Zero is exact under any exponent, so "0e500" returns 0.0 before the range test.
    if (mantissa == 0) {
        out = 0.0;
        return true;
    }
    if (exp10 < -22 || exp10 > 22) return false;
    const auto m = static_cast<double>(mantissa);
    // A negative exponent divides by an exact power instead of multiplying by an inexact 10^-k:
    // "12.5" is 125 / 10, and "12.5e1" is 125 * 1.
    out = exp10 < 0 ? m / kPow10[-exp10] : m * kPow10[exp10];
    return true;
}

}  // namespace

// Only `a` is folded, so `lower` must already be lowercase ASCII; non-ASCII bytes compare
// unchanged.
bool iequals_ascii(std::string_view a, std::string_view lower) noexcept {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_valid_utf8(std::string_view s) noexcept {
    return utf8::valid(s);
}
bool is_plain_text(std::string_view s) noexcept {
    return check_plain_text(s);
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
    return utf8::trim_white_space(s);
}

std::optional<std::int64_t> parse_i64(std::string_view s) noexcept {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t mag = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Lets the magnitude reach 2^63, one past INT64_MAX, so that INT64_MIN parses; the
        // division form keeps mag * 10 + d from wrapping.
        if (mag > ((std::uint64_t{1} << 63) - d) / 10) return std::nullopt;  // beyond 2^63
        mag = mag * 10 + d;
    }
    if (!negative && mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    // Unsigned negation wraps to the two's-complement pattern: for "-9223372036854775808", 0 -
    // 2^63 is 2^63, which converts to INT64_MIN. A lone sign or any whitespace returns nothing.
    return negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Refuses before multiplying when v * 10 + d would pass UINT64_MAX, so
        // "18446744073709551616" fails on its last digit.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<double> parse_float_text(std::string_view s) noexcept {
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (iequals_ascii(body, "nan")) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return negative ? -nan : nan;
    }
    std::size_t i = 0;
    std::size_t int_digits = 0;
    std::size_t frac_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double v = 0.0;
    // The sign was stripped and is put back on whichever path gives the value; "-0" gives -0.0.
    if (exact_decimal(body, v)) return negative ? -v : v;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    // from_chars reports "1e400" as out of range, and strtod then saturates it to infinity.
    if (r.ec != std::errc{} || r.ptr != body.data() + body.size()) v = strtod_fallback(body);
    return negative ? -v : v;
}

double parse_double(std::string_view json_number) noexcept {
    double v = 0.0;
    // Only the fast path needs the sign removed; from_chars and strtod read it themselves.
    const bool negative = !json_number.empty() && json_number[0] == '-';
    if (exact_decimal(json_number.substr(negative ? 1 : 0), v)) return negative ? -v : v;
    const auto r = std::from_chars(json_number.data(), json_number.data() + json_number.size(), v);
    if (r.ec != std::errc{} || r.ptr != json_number.data() + json_number.size())
        return strtod_fallback(json_number);
    return v;
}

std::size_t format_u64(std::uint64_t v, char* buf) noexcept {
    return static_cast<std::size_t>(std::to_chars(buf, buf + 32, v).ptr - buf);
}

std::size_t format_i64(std::int64_t v, char* buf) noexcept {
    return static_cast<std::size_t>(std::to_chars(buf, buf + 32, v).ptr - buf);
}

std::size_t format_double(double v, char* buf) noexcept {
    // JSON has no literal for NaN or infinity, so they are written as null.
    if (!std::isfinite(v)) {
        std::memcpy(buf, "null", 4);
        return 4;
    }
    char* out = buf;
    // signbit also catches -0.0, which prints as "-0.0".
    if (std::signbit(v)) {
        *out++ = '-';
        v = -v;
    }
    if (v == 0.0) {
        std::memcpy(out, "0.0", 3);
        return static_cast<std::size_t>(out + 3 - buf);
    }
    // Shortest round-trip digits and exponent: "d.ddde+XX".
    char sci[40];
    // Without a precision, to_chars gives the shortest digits that round-trip.
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
    const std::size_t e_pos = text.find('e');
    char digits[24];
    int k = 0;
    for (std::size_t i = 0; i < e_pos; ++i)
        if (text[i] != '.') digits[k++] = text[i];
    int exp10 = 0;
    // Skips the '+' after 'e', which from_chars would refuse; a '-' is kept and parsed.
    std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(), exp10);
    // For 1234.5 the text is "1.2345e+03": digits "12345", k = 5, exp10 = 3, n = 4, which the next
    // branch prints as "1234.5".
    const int n = exp10 + 1;  // position of the decimal point relative to the digits

    // 100 ("1e+02", k = 1, n = 3) prints "100.0"; 1e15 has n = 16 and falls to the exponent form
    // "1e+15".
    if (k <= n && n <= 15) {  // integral: digits, zeros, ".0"
        std::memcpy(out, digits, static_cast<std::size_t>(k));
        out += k;
        for (int z = k; z < n; ++z) *out++ = '0';
        *out++ = '.';
        *out++ = '0';
    } else if (0 < n && n <= 15) {  // point inside the digits
        std::memcpy(out, digits, static_cast<std::size_t>(n));
        out += n;
        *out++ = '.';
        std::memcpy(out, digits + n, static_cast<std::size_t>(k - n));
        out += k - n;
    } else if (-4 < n && n <= 0) {  // 0.000ddd
        *out++ = '0';
        *out++ = '.';
        // 0.001 ("1e-03", n = -2) gets two zeros after "0.". 1e-5 has n = -4 and takes the
        // exponent form.
        for (int z = n; z < 0; ++z) *out++ = '0';
        std::memcpy(out, digits, static_cast<std::size_t>(k));
        out += k;
    } else {  // d.ddde+XX
        *out++ = digits[0];
        // A single digit needs no point: 2e-7 prints "2e-07".
        if (k > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, static_cast<std::size_t>(k - 1));
            out += k - 1;
        }
        *out++ = 'e';
        int e = n - 1;
        *out++ = e < 0 ? '-' : '+';
        if (e < 0) e = -e;
        // The exponent always has at least two digits, as in "e-05" or "e+15".
        if (e < 10) *out++ = '0';
        out = std::to_chars(out, out + 4, e).ptr;
    }
    return static_cast<std::size_t>(out - buf);
}

}  // namespace pelvaro::json::detail
