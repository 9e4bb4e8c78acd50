/*
 * Tests read_value on well-formed input, on nlohmann's messages with their tag removed, on the
 * depth bound and on NUL bytes after the value, the paths it records for repeated keys, and the
 * utf8 helpers on overlong, surrogate, out-of-range and truncated sequences.
 */
#include "pelvaro/json_reader/json_reader.hpp"
#include "pelvaro/utf8/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelvaro::json_reader {
namespace {

// depth arrays, each inside the last: nested(2) is "[[]]".
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ReadValue, ValuesErrorsAndTheDepthBound) {
    const struct {
        std::string text;
        const char* error;  // nullptr: read
    } cases[] = {
        {" {\"a\": [1, -2, 2.5, true, null, \"x\"]}\n", nullptr},
        {nested(kMaxDepth), nullptr},
        {nested(kMaxDepth + 1), "recursion limit exceeded"},
        {std::string(100000, '['), "recursion limit exceeded"},  // refused while reading, not after
        {"{\"a\": 1",
         "parse error at line 1, column 8: syntax error while parsing object - unexpected end of "
         "input; expected '}'"},
        {"1 2",
         "parse error at line 1, column 3: syntax error while parsing value - unexpected number "
         "literal; expected end of input"},
        {"\"\xC3\x28\"",
         "parse error at line 1, column 3: syntax error while parsing value - invalid string: "
         "ill-formed UTF-8 byte; last read: '\"\xC3\x28'"},
        {std::string("{}\0{", 4),
         "parse error at line 1, column 3: syntax error while parsing value - "
         "unexpected NUL byte; expected end of input"},
        {std::string("1\n \0", 4),
         "parse error at line 2, column 2: syntax error while parsing value - "
         "unexpected NUL byte; expected end of input"},
    };
    for (const auto& c : cases) {
        const auto read = read_value(c.text);
        if (c.error == nullptr) {
            // Only the first 40 bytes are printed, which keeps the 100000-bracket case readable.
            EXPECT_TRUE(read) << c.text.substr(0, 40) << ": " << (read ? "" : read.error());
        } else {
            ASSERT_FALSE(read) << c.text.substr(0, 40);
            EXPECT_EQ(read.error(), c.error);
        }
    }
    // A smaller bound passed by the caller: three levels are read, four refused.
    EXPECT_TRUE(read_value(nested(3), 3));
    EXPECT_FALSE(read_value(nested(4), 3));
}

TEST(ReadValue, RepeatedMembersByPathLaterValueKept) {
    // "type" repeats at the top, "v" inside payload and "k" two levels down, while "d" repeats in
    // an object within the array list, where note_repeated stops.
    const auto read =
        read_value(R"({"type": 1, "type": 2, "payload": {"v": 1, "v": 2, "in": {"k": 0, "k": 1}},)"
                   R"( "list": [{"d": 1, "d": 2}], "once": 0})");
    ASSERT_TRUE(read);
    // The later value 2 has replaced the earlier 1.
    EXPECT_EQ(read->value["type"], 2);
    EXPECT_EQ(read->value["payload"]["v"], 2);
    const std::set<std::vector<std::string>> want = {{"type"}, {"payload", "v"}, {"payload", "in", "k"}};
    EXPECT_EQ(read->repeated, want);  // the repeat inside the array is not named
}

TEST(Utf8, ValidAndLossy) {
    const struct {
        std::string bytes;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"plain", true, "plain"},
        {"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", true, "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"a\xE2\x82", false, "a\xEF\xBF\xBD\xEF\xBF\xBD"},                                // cut short
    };
    for (const auto& c : cases) {
        // lossy_per_byte turns each byte of a bad sequence into its own U+FFFD, so the three-byte
        // surrogate gives three and the truncated two-byte tail gives two.
        EXPECT_EQ(utf8::valid(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8::lossy_per_byte(c.bytes), c.lossy) << c.bytes;
    }
}

}  // namespace
}  // namespace pelvaro::json_reader
