// Byte-level text helpers shared by the JSON reader, the plain-text form and the coercions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::json::detail {

// Word-at-a-time byte tests: a 1 in every byte, the high bit of every byte.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// High bit set in each byte below 0x20, exact up to the lowest such byte (a borrow may mark bytes
// above it); no bit at all when there is none.
constexpr std::uint64_t control_bytes(std::uint64_t w) noexcept {
    return (w - kOnes * 0x20) & ~w & kHigh;
}

bool is_valid_utf8(std::string_view s) noexcept;

// Valid UTF-8 without C0 control characters other than tab, LF and CR. Binary Sparkplug B payloads
// fail at their first byte (a field tag below 0x20), so this is the cheap way out for them.
bool is_plain_text(std::string_view s) noexcept;

// ASCII case-insensitive comparison against a lower-case word.
bool iequals_ascii(std::string_view a, std::string_view lower) noexcept;

// Removes leading and trailing Unicode White_Space from valid UTF-8.
std::string_view trim_unicode_space(std::string_view s) noexcept;

// Optional '+' or '-' then one or more digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view s) noexcept;
// Optional '+' then one or more digits, up to 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept;
// Optional sign, then inf, infinity or nan (any case), or digits with an optional point (a digit on at
// least one side) and an optional exponent. Out-of-range magnitudes give infinity or zero.
std::optional<double> parse_float_text(std::string_view s) noexcept;
// The double of a token already known to be a valid JSON number.
double parse_double(std::string_view json_number) noexcept;

// A number as the JSON writer writes it: integers plainly, floats shortest round-trip with ".0" for
// integral values and an exponent of at least two digits outside [1e-4, 1e15]; non-finite as "null".
// Returns the number of bytes written into buf (32 bytes suffice).
std::size_t format_u64(std::uint64_t v, char* buf) noexcept;
std::size_t format_i64(std::int64_t v, char* buf) noexcept;
std::size_t format_double(double v, char* buf) noexcept;

}  // namespace pelvaro::json::detail
