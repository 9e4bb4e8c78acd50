// Bare literals of the TOML reader: integers, floats, booleans and date-times, plus UTF-8 helpers.
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "internal.hpp"

namespace pelvaro::toml::detail {

namespace {

// Accepts only the ASCII digits 0 to 9. Date and time fields use it because they are always
// decimal, unlike digit_value, which also accepts hex letters.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Maps a hex digit in either case to 0 to 15 and anything else to 99. 99 is at least every base
// used here (2, 8, 10, 16), so the single `>= base` test in digit_run rejects both foreign
// characters and digits too large for the base, such as '8' under base 8.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Digits of `base` with single underscores between digits; the digits alone go to `clean`.
bool digit_run(std::string_view s, int base, std::string& clean) {
    // Cleared first so digits from an earlier run are never carried over into this one.
    clean.clear();
    // An empty run fails, which is how '0x', '1.', '1.e5' and '1e' are rejected. An underscore may
    // not open or close a run, and two in a row fail below, so '_1', '1_' and '1__0' are all
    // rejected.
    if (s.empty() || s.front() == '_' || s.back() == '_') return false;
    char prev = 0;
    for (char c : s) {
        if (c == '_') {
            if (prev == '_') return false;
        } else if (digit_value(c) >= base) {
            return false;
        } else {
            clean += c;
        }
        prev = c;
    }
    return true;
}

// All 128 bits set, which is 2^128-1: the largest magnitude accepted for a positive or unsigned
// literal.
constexpr uint128 kU128Max = ~uint128{0};
// 2^127, the magnitude of the most negative 128-bit signed value and the largest magnitude allowed
// after a minus sign.
constexpr uint128 kI128MinMagnitude = uint128{1} << 127;

// Magnitude of clean digits in `base`; false when it does not fit 128 bits.
bool accumulate(std::string_view clean, unsigned base, uint128& out) {
    // Expects only digits that digit_run has already checked for this base, so digit_value never
    // yields 99 here. On failure `out` is not written.
    uint128 v = 0;
    for (char c : clean) {
        const auto d = static_cast<unsigned>(digit_value(c));
        // Tests whether v*base+d would exceed the maximum without computing it. With base 10 and v
        // = 34028236692093846346337460743176821145, d = 5 passes and gives 2^128-1, while d = 6
        // fails because (max-6)/10 ends in ...144.
        if (v > (kU128Max - d) / base) return false;
        v = v * base + d;
    }
    out = v;
    return true;
}

// Reads a decimal integer whose sign the caller has already stripped. It returns an error message,
// or nullopt when `out` holds the result. A value too large to store is not an error: it returns
// nullopt with `overflowed` set.
std::optional<std::string> parse_integer(std::string_view digits, bool negative, Value& out) {
    std::string clean;
    if (!digit_run(digits, 10, clean)) return "invalid number";
    // A lone '0' is allowed but '01' is not. The check runs on the cleaned digits, so '0_1' is
    // rejected too.
    if (clean.size() > 1 && clean.front() == '0') return "invalid number: leading zeros are not allowed";
    out.kind = Kind::Integer;
    uint128 magnitude = 0;
    // Negative values may reach 2^127 while positive ones may reach 2^128-1. For example,
    // -170141183460469231731687303715884105728 fits, but a magnitude one larger sets `overflowed`.
    if (!accumulate(clean, 10, magnitude) || (negative && magnitude > kI128MinMagnitude)) {
        out.overflowed = true;
        return std::nullopt;
    }
    // '-0' is stored as plain zero, so no negative zero integer is ever kept.
    out.negative = negative && magnitude != 0;
    out.magnitude = magnitude;
    return std::nullopt;
}

// Reads the digits after a 0x, 0o or 0b prefix. There is no sign here and no leading-zero rule, so
// 0x00ff gives 255.
std::optional<std::string> parse_radix(std::string_view digits, unsigned base, Value& out) {
    std::string clean;
    if (!digit_run(digits, static_cast<int>(base), clean)) return "invalid number";
    out.kind = Kind::Integer;
    if (!accumulate(clean, base, out.magnitude)) {
        // accumulate leaves its output unwritten on failure, so the magnitude is set to 0 here
        // explicitly.
        out.magnitude = 0;
        out.overflowed = true;
    }
    return std::nullopt;
}

std::optional<std::string> parse_float(std::string_view body, bool negative, Value& out) {
    // The integer part runs up to the first '.', 'e' or 'E'. find_first_of returns npos when there
    // is none, and min turns that into the body's length.
    const std::size_t int_end = std::min(body.find_first_of(".eE"), body.size());
    std::string int_digits;
    if (!digit_run(body.substr(0, int_end), 10, int_digits)) return "invalid number";
    if (int_digits.size() > 1 && int_digits.front() == '0') {
        return "invalid number: leading zeros are not allowed";
    }
    std::size_t i = int_end;
    std::string frac_digits;
    // The fraction must hold at least one digit. '1.5.3' fails because the second '.' is a foreign
    // character inside the fraction run.
    if (i < body.size() && body[i] == '.') {
        const std::size_t frac_end = std::min(body.find_first_of("eE", i + 1), body.size());
        if (!digit_run(body.substr(i + 1, frac_end - i - 1), 10, frac_digits)) return "invalid number";
        i = frac_end;
    }
    bool exp_negative = false;
    std::string exp_digits;
    // Anything still left must begin with 'e' or 'E', because the integer and fraction runs stop
    // only at those characters or at '.'.
    if (i < body.size()) {  // 'e' or 'E'
        std::string_view exp = body.substr(i + 1);
        if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
            exp_negative = exp.front() == '-';
            exp.remove_prefix(1);
        }
        if (!digit_run(exp, 10, exp_digits)) return "invalid number";
    }

    // Rebuilds the literal without underscores, in a form from_chars accepts. For example, a body
    // of 9_224.5E+3 with a minus sign becomes "-9224.5e3".
    std::string clean = negative ? "-" : "";
    clean += int_digits;
    if (!frac_digits.empty()) clean += "." + frac_digits;
    if (!exp_digits.empty()) clean += std::string(exp_negative ? "e-" : "e") + exp_digits;

    out.kind = Kind::Float;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range in one direction or the other: the decimal order of magnitude
        // tells which (the exponent saturates; no double is near either edge of that scale).
        const std::string all = int_digits + frac_digits;
        const std::size_t first = all.find_first_not_of('0');
        long long exponent = 0;
        // The exponent is clamped at 10^9 so that a run such as 999999999999999999999 cannot
        // overflow a long long. The clamp still lies far outside any exponent a double can reach.
        for (char c : exp_digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (exp_negative) exponent = -exponent;
        // Computes the decimal position of the leading nonzero digit. For 1_0.5e30_8 the integer
        // part is "10" and first is 0, so 2-1-0+308 = 309, which gives +infinity. For
        // 0.000001e-400 the integer part is "0" and first is 6, so 1-1-6-400 = -406, which gives
        // zero.
        const long long order =
            static_cast<long long>(int_digits.size()) - 1 - static_cast<long long>(first) + exponent;
        // A mantissa of all zeros has no leading digit, so first is npos and the value reads as
        // zero whatever the exponent is.
        if (first != std::string::npos && order > 0) {
            out.overflowed = true;
            value = std::numeric_limits<double>::infinity();
        } else {
            value = 0.0;
        }
        // The sign is applied last, so a negative literal that underflows becomes -0.0 and one
        // that overflows becomes -infinity.
        out.floating = negative ? -value : value;
        return std::nullopt;
    }
    // Any other error, or any character from_chars left unread, means the rebuilt text was not one
    // whole number.
    if (ec != std::errc{} || ptr != clean.data() + clean.size()) return "invalid number";
    out.floating = value;
    return std::nullopt;
}

// Reads exactly n decimal digits starting at i into `out` and moves i past them. On failure
// neither i nor `out` changes. For example, "1979-05" with i=0 and n=4 gives 1979 and leaves i=4.
bool fixed_digits(std::string_view t, std::size_t& i, std::size_t n, int& out) {
    if (i + n > t.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!is_digit(t[i + k])) return false;
        v = v * 10 + (t[i + k] - '0');
    }
    out = v;
    i += n;
    return true;
}

// Consumes a single expected separator character. It fails without moving i at the end of the text
// or on any other character.
bool expect(std::string_view t, std::size_t& i, char c) {
    if (i >= t.size() || t[i] != c) return false;
    ++i;
    return true;
}

// Parses HH:MM:SS with an optional fraction starting at i and leaves i just after it; the caller
// decides what may follow. Seconds are required, so "07:32" fails.
bool parse_time(std::string_view t, std::size_t& i, Datetime& d) {
    if (!fixed_digits(t, i, 2, d.hour) || !expect(t, i, ':') || !fixed_digits(t, i, 2, d.minute) ||
        !expect(t, i, ':') || !fixed_digits(t, i, 2, d.second)) {
        return false;
    }
    // 60 is the leap second date-times may carry.
    if (d.hour > 23 || d.minute > 59 || d.second > 60) return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        const std::size_t start = i;
        std::uint32_t nanos = 0;
        while (i < t.size() && is_digit(t[i])) {
            // Only the first nine fraction digits are kept. Later digits are still consumed so
            // that i ends after the whole fraction.
            if (i - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(t[i] - '0');
            ++i;
        }
        // A '.' with no digits after it, as in "07:32:00.", is rejected.
        if (i == start) return false;
        // For example, ".5" reads as 5 and is padded to 500000000, and ".999999" becomes
        // 999999000.
        for (std::size_t k = i - start; k < 9; ++k) nanos *= 10;  // digits past nanoseconds are cut
        d.nanosecond = nanos;
    }
    return true;
}

// Precondition: month must be 1 to 12, which parse_datetime checks before calling. Under the
// Gregorian rule 2000 is a leap year, 1900 is not and 1979 is not, so 1979-02-29 is rejected.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : kDays[month - 1];
}

bool parse_datetime(std::string_view t, Datetime& d) {
    std::size_t i = 0;
    // A colon at index 2 marks a bare local time such as 07:32:00. It must fill the whole token,
    // with no date and no offset.
    if (t.size() > 2 && t[2] == ':') {
        d.has_time = true;
        return parse_time(t, i, d) && i == t.size();
    }
    if (!fixed_digits(t, i, 4, d.year) || !expect(t, i, '-') || !fixed_digits(t, i, 2, d.month) ||
        !expect(t, i, '-') || !fixed_digits(t, i, 2, d.day)) {
        return false;
    }
    // The month is range-checked before days_in_month indexes its table with it.
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month)) return false;
    d.has_date = true;
    if (i == t.size()) return true;
    // The separator between date and time may be 'T', 't' or a space.
    if (t[i] != 'T' && t[i] != 't' && t[i] != ' ') return false;
    ++i;
    d.has_time = true;
    if (!parse_time(t, i, d)) return false;
    if (i == t.size()) return true;
    // Anything after the time must be an offset: 'Z' or 'z', or a sign followed by HH:MM that ends
    // the token.
    d.has_offset = true;
    if (t[i] == 'Z' || t[i] == 'z') return ++i == t.size();
    if (t[i] != '+' && t[i] != '-') return false;
    const int sign = t[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0;
    if (!fixed_digits(t, i, 2, oh) || !expect(t, i, ':') || !fixed_digits(t, i, 2, om)) return false;
    if (oh > 23 || om > 59 || i != t.size()) return false;
    // For example, -07:00 gives -(7*60+0) = -420.
    d.offset_minutes = sign * (oh * 60 + om);
    return true;
}

// Routes by shape alone: two digits then ':', or four digits then '-'. Validity is left to
// parse_datetime, so "1979-13-01" reports "invalid date-time" rather than "invalid number".
bool looks_like_datetime(std::string_view t) {
    if (t.size() >= 3 && is_digit(t[0]) && is_digit(t[1]) && t[2] == ':') return true;
    return t.size() >= 5 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]) &&
           t[4] == '-';
}

}  // namespace

// Classifies one bare token and fills `out`, returning an error message or nullopt. The order
// matters. Date-times are tried before numbers because they also start with digits. Radix prefixes
// are tried before the float check because hex digits such as those in 0xDEAD_beef contain 'e'.
std::optional<std::string> parse_scalar(std::string_view token, Value& out) {
    if (token == "true" || token == "false") {
        out.kind = Kind::Boolean;
        out.boolean = token == "true";
        return std::nullopt;
    }
    if (looks_like_datetime(token)) {
        out.kind = Kind::Datetime;
        if (!parse_datetime(token, out.datetime)) return "invalid date-time";
        return std::nullopt;
    }
    std::string_view body = token;
    bool negative = false;
    bool has_sign = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        has_sign = true;
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // inf and nan take an optional sign, so "-inf" gives negative infinity. nan is stored with the
    // sign applied as well.
    if (body == "inf" || body == "nan") {
        out.kind = Kind::Float;
        const double v = body == "inf" ? std::numeric_limits<double>::infinity()
                                       : std::numeric_limits<double>::quiet_NaN();
        out.floating = negative ? -v : v;
        return std::nullopt;
    }
    // Handles a body that does not start with a digit once any sign is removed. It reports
    // "invalid number" when the token has a digit anywhere, as in "--1" or ".5", and "invalid
    // value" otherwise, as in "True" or "infinity".
    if (body.empty() || !is_digit(body.front())) {
        const bool has_digit = token.find_first_of("0123456789") != std::string_view::npos;
        return has_digit ? "invalid number" : "invalid value";
    }
    // Only lowercase prefixes count. "0X1" falls through to the integer path and fails on 'X'.
    if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
        if (has_sign) return "invalid number: a sign is not allowed before 0x, 0o or 0b";
        const unsigned base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
        return parse_radix(body.substr(2), base, out);
    }
    // Any '.', 'e' or 'E' makes the literal a float. Only integers remain after this.
    if (body.find_first_of(".eE") != std::string_view::npos) return parse_float(body, negative, out);
    return parse_integer(body, negative, out);
}

}  // namespace pelvaro::toml::detail
