/*
 * Checks the UTF-8 helpers (validation, locating the first bad byte, the two repair modes,
 * single-character decoding, encoding and white-space trimming) against table-driven cases. Each
 * table row is run through every relevant function inside one loop. SCOPED_TRACE or a streamed
 * input names the failing row. The edge-case table expects validity, the first fault offset and
 * both repairs to agree on every row.
 */
#include "pelvaro/utf8/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelvaro::utf8 {
namespace {

// Built once as a std::string so the expected outputs below can be assembled with +, for example
// "x" + R + R.
const std::string R(kReplacement);

// One row per edge case: validity, where the first fault starts, and both repairs.
TEST(Utf8, EdgeCases) {
    // first_invalid is nullopt exactly when the input is valid. The two repairs differ only on
    // cut-off multibyte sequences: "cut 3" becomes "a" plus one R under lossy but two R under
    // per_byte. Overlongs, surrogates and out-of-range leads give one R per byte in both modes.
    const struct {
        const char* what;
        std::string bytes;
        std::optional<std::size_t> first_invalid;
        std::string lossy, per_byte;
    } cases[] = {
        {"empty", "", std::nullopt, "", ""},
        {"ascii", "plain text!", std::nullopt, "plain text!", "plain text!"},
        {"long ascii", std::string(37, 'a'), std::nullopt, std::string(37, 'a'), std::string(37, 'a')},
        {"all lengths", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt,
         "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
         "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"limits", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         std::nullopt,
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"overlong 2", "\xC0\xAF", 0, R + R, R + R},
        {"overlong C1", "x\xC1\xBF", 1, "x" + R + R, "x" + R + R},
        {"overlong 3", "\xE0\x80\xAF", 0, R + R + R, R + R + R},
        {"overlong 4", "\xF0\x8F\xBF\xBF", 0, R + R + R + R, R + R + R + R},
        {"surrogate low", "\xED\xA0\x80", 0, R + R + R, R + R + R},
        {"surrogate high", "ab\xED\xBF\xBF", 2, "ab" + R + R + R, "ab" + R + R + R},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0, R + R + R + R, R + R + R + R},
        {"F5 lead", "\xF5\x80\x80\x80", 0, R + R + R + R, R + R + R + R},
        {"FF byte",
         "a\xFF"
         "b",
         1, "a" + R + "b", "a" + R + "b"},
        {"stray continuation", "\x80", 0, R, R},
        {"cut 2", "a\xC3", 1, "a" + R, "a" + R},
        {"cut 3", "a\xE2\x82", 1, "a" + R, "a" + R + R},
        {"cut 4", "\xF0\x9F\x98", 0, R, R + R + R},
        {"cut then ascii", "\xE2\x82z", 0, R + "z", R + R + "z"},
        {"bad third byte", "\xE2\x82\x41", 0, R + "A", R + R + "A"},
        {"fault after ascii run", "0123456789\xC3", 10, "0123456789" + R, "0123456789" + R},
    };
    // Each row checks four functions plus one invariant: the lossy repair of any input, valid or
    // not, must itself validate.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Ties valid() to first_invalid(): a row is valid exactly when it has no fault offset.
        EXPECT_EQ(valid(c.bytes), !c.first_invalid.has_value());
        EXPECT_EQ(first_invalid(c.bytes), c.first_invalid);
        EXPECT_EQ(lossy(c.bytes), c.lossy);
        EXPECT_EQ(lossy_per_byte(c.bytes), c.per_byte);
        EXPECT_TRUE(valid(lossy(c.bytes)));
    }
}

// On success decode returns the code point and moves the index past the whole sequence. On any
// failure it returns nullopt and moves exactly one byte, even for a cut two-byte prefix
// ("\xE2\x82" advances 1, not 2).
TEST(Utf8, DecodeAdvancesPastSequenceOrOneByte) {
    const struct {
        std::string bytes;
        std::optional<char32_t> cp;
        std::size_t advance;
    } cases[] = {
        {"A", U'A', 1},
        {"\xC3\xA9", U'\u00E9', 2},
        {"\xE2\x82\xAC", U'\u20AC', 3},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
        {"\xC0\xAF", std::nullopt, 1},
        {"\xED\xA0\x80", std::nullopt, 1},
        {"\xF4\x90\x80\x80", std::nullopt, 1},
        {"\xE2\x82", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        std::size_t i = 0;
        EXPECT_EQ(decode(c.bytes, i), c.cp) << c.bytes;
        EXPECT_EQ(i, c.advance) << c.bytes;
    }
}

// Covers the lowest and highest value of each encoded length and both sides of the surrogate gap.
// decode must consume exactly the bytes append wrote, so i ends at s.size().
TEST(Utf8, AppendRoundTripsThroughDecode) {
    for (const char32_t cp : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000', U'\uFFFF',
                              U'\U00010000', U'\U0010FFFF'}) {
        std::string s;
        append(s, cp);
        std::size_t i = 0;
        EXPECT_EQ(decode(s, i), cp);
        EXPECT_EQ(i, s.size());
    }
}

// Only leading and trailing White_Space characters go, whether single-byte or multibyte; inner
// spaces ("x y") stay. A non-White_Space format character survives at both ends, and a four-byte
// character before a trailing space is kept whole.
TEST(Utf8, TrimWhiteSpaceTakesEveryWhiteSpaceCharacterAtBothEnds) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  id-1 \n", "id-1"},
        {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                          // U+0085, U+00A0, U+1680
        {"\xE2\x80\x80\xE2\x80\x8Ax y\xE2\x80\xA8\xE2\x80\xA9", "x y"},  // U+2000, U+200A, U+2028, U+2029
        {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80z\xE3\x80\x80", "z"},      // U+202F, U+205F, U+3000
        {"\xE2\x80\x8B"
         "a\xE2\x80\x8B",
         "\xE2\x80\x8B"
         "a\xE2\x80\x8B"},  // U+200B is not White_Space
        {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
    };
    // The input is streamed on failure because these rows carry no name.
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelvaro::utf8
