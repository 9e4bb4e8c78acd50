/*
 * Pins the output of each function in the escape header. escape_control is tested on its own
 * cases, and escape_control_cut on where it cuts and what it appends. Then every style is run
 * against one table of inputs, a column per function. The last test ties shown_as_is to
 * escape_control, so a writer skips a copy only when escaping would change nothing.
 */
#include "pelvaro/utf8/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace pelvaro::utf8 {
namespace {

TEST(EscapeControl, NeutralisesControlsAndMalformedText) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain \u00e4\u2192", "plain \u00e4\u2192"},
        {"a\nb", "a\\u{a}b"},
        {"\x1b[2Jgone", "\\u{1b}[2Jgone"},
        {"del\x7f", "del\\u{7f}"},
        {"c1\xc2\x9b", "c1\\u{9b}"},
        {"bad\xffx", "bad\xEF\xBF\xBDx"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escape_control(in), out);
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A cut never splits a character or an escape, and says the whole length of what it cut.
TEST(EscapeControl, CutToALineSaysTheWholeLength) {
    const struct {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"short", 10, "short"},
        {"exact", 5, "exact"},
        {"abcdef", 5, "abcde… (6 bytes)"},
        {"ab\xe2\x82\xac", 4, "ab… (5 bytes)"},  // € does not fit whole
        {"ab\x1b[2J", 6, "ab… (6 bytes)"},       // nor does \u{1b}
        {"ab\x1b[2J", 8, "ab\\u{1b}… (6 bytes)"},
        {"a\xff\xfe", 4, "a" + R + "… (3 bytes)"},  // each malformed byte one U+FFFD
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_cut(c.in, c.max), c.out) << c.in;
    const std::string huge(60'000, '\x1b');
    const std::string shown = escape_control_cut(huge, 200);
    EXPECT_LE(shown.size(), 200u + std::string("… (60000 bytes)").size());
    EXPECT_TRUE(shown.ends_with("… (60000 bytes)")) << shown;
}

// Today's output of every style for the same inputs, a column per style: C0 controls, DEL, C1, quotes and
// backslash, non-ASCII, characters that print as nothing, malformed UTF-8.
const struct Row {
    // Each row is one input; the columns follow the order of the tests below, one per public
    // function.
    std::string in;
    std::string control, quote, control_bytes, coded_nul, log, log_keeping, json, toml;
} kRows[] = {
    {"a\nb\r\t", "a\\u{a}b\\u{d}\\u{9}", "\"a\\nb\\r\\t\"", "a\\nb\\r\\t", "\"a\\nb\\r\\t\"", "a\\nb\\r\\t",
     "a\\nb\\r\\t", "a\\nb\\r\\t", "a\\nb\\r\\t"},
    {"\b\f", "\\u{8}\\u{c}", "\"\\u{8}\\u{c}\"", "\\u{8}\\u{c}", "\"\\u{8}\\u{c}\"", "\\x08\\x0c",
     "\\x08\\x0c", "\\b\\f", "\\u0008\\u000C"},
    {std::string("nul\0esc\x1b[2J", 11), "nul\\u{0}esc\\u{1b}[2J", "\"nul\\0esc\\u{1b}[2J\"",
     "nul\\0esc\\u{1b}[2J", "\"nul\\u{0}esc\\u{1b}[2J\"", "nul\\x00esc\\x1b[2J", "nul\\x00esc\\x1b[2J",
     "nul\\u0000esc\\u001b[2J", "nul\\u0000esc\\u001B[2J"},
    {"del\x7f", "del\\u{7f}", "\"del\\u{7f}\"", "del\\u{7f}", "\"del\\u{7f}\"", "del\\x7f", "del\\x7f",
     "del\x7f", "del\\u007F"},
    {"c1\xc2\x85\xc2\x9b", "c1\\u{85}\\u{9b}", "\"c1\\u{85}\\u{9b}\"", "c1\xc2\x85\xc2\x9b",
     "\"c1\xc2\x85\xc2\x9b\"", "c1\\u{85}\\u{9b}", "c1\\u{85}\\u{9b}", "c1\xc2\x85\xc2\x9b",
     "c1\xc2\x85\xc2\x9b"},
    {"\"q\" \\", "\"q\" \\", "\"\\\"q\\\" \\\\\"", "\"q\" \\", "\"\\\"q\\\" \\\\\"", "\"q\" \\", "\"q\" \\",
     "\\\"q\\\" \\\\", "\\\"q\\\" \\\\"},
    {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
     "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\"",
     "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
     "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\"",
     "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
     "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"soft\xc2\xadzw\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf",
     "soft\xc2\xadzw\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf", "\"soft\\u{ad}zw\\u{200b}\\u{2028}\\u{feff}\"",
     "soft\xc2\xadzw\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf",
     "\"soft\xc2\xadzw\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf\"",
     "soft\xc2\xadzw\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf",
     "soft\xc2\xadzw\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf",
     "soft\xc2\xadzw\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf",
     "soft\xc2\xadzw\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf"},
    {"bad\xff\xe2\x82x\xc0\xaf", "bad" + R + R + R + "x" + R + R, "\"bad" + R + R + R + "x" + R + R + "\"",
     "bad\xff\xe2\x82x\xc0\xaf", "\"bad\xff\xe2\x82x\xc0\xaf\"", "bad\\xff\\xe2\\x82x\\xc0\\xaf",
     "bad\xff\xe2\x82x\xc0\xaf", "bad\xff\xe2\x82x\xc0\xaf", "bad\xff\xe2\x82x\xc0\xaf"},
};

TEST(EscapeStyles, EscapeControl) {
    for (const auto& r : kRows) EXPECT_EQ(escape_control(r.in), r.control) << r.in;
}

TEST(EscapeStyles, Quote) {
    for (const auto& r : kRows) EXPECT_EQ(quote(r.in), r.quote) << r.in;
}

TEST(EscapeStyles, EscapeControlBytes) {
    for (const auto& r : kRows) EXPECT_EQ(escape_control_bytes(r.in), r.control_bytes) << r.in;
}

TEST(EscapeStyles, QuoteBytesCodedNul) {
    for (const auto& r : kRows) EXPECT_EQ(quote_bytes_coded_nul(r.in), r.coded_nul) << r.in;
}

// The malformed row tells the two log forms apart: escape_log writes each of those bytes as \xHH,
// while the other copies them.
TEST(EscapeStyles, EscapeLog) {
    for (const auto& r : kRows) EXPECT_EQ(escape_log(r.in), r.log) << r.in;
}

TEST(EscapeStyles, EscapeLogKeepingMalformed) {
    for (const auto& r : kRows) EXPECT_EQ(escape_log_keeping_malformed(r.in), r.log_keeping) << r.in;
}

TEST(EscapeStyles, EscapeJson) {
    for (const auto& r : kRows) EXPECT_EQ(escape_json(r.in), r.json) << r.in;
}

TEST(EscapeStyles, EscapeToml) {
    for (const auto& r : kRows) EXPECT_EQ(escape_toml(r.in), r.toml) << r.in;
}

// The log writer copies a line only when this says it must; the forms call sites already escape with pass
// it as they are, so escaping twice changes nothing.
TEST(EscapeStyles, ShownAsIsExactlyWhenEscapeControlChangesNothing) {
    // The three columns checked for idempotence never emit raw controls or malformed bytes. The
    // byte-walking and literal columns can pass C1 controls or bad bytes through, so they are left
    // out.
    for (const auto& r : kRows) {
        EXPECT_EQ(shown_as_is(r.in), escape_control(r.in) == r.in) << r.in;
        for (const auto& escaped : {r.control, r.quote, r.log}) EXPECT_TRUE(shown_as_is(escaped)) << escaped;
    }
    // cut short, a surrogate, the last C1 control, NUL
    for (const std::string& in :
         {std::string("\xc2"), std::string("\xf0\x9f\x98"), std::string("\xed\xa0\x80"),
          std::string("\xc2\x9f"), std::string(1, '\0')}) {
        // Each input breaks the rule differently: a lead byte alone, a four-byte sequence missing
        // its last byte, a surrogate, the last C1 control, and NUL.
        EXPECT_FALSE(shown_as_is(in)) << escape_control(in);
    }
    // The no-break space just past the C1 range, a two-byte letter and a four-byte character all
    // pass.
    EXPECT_TRUE(shown_as_is("\xc2\xa0 \u00ff \U0001F7E2"));
}

}  // namespace
}  // namespace pelvaro::utf8
