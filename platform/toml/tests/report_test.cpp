/*
 * Checks the text a TomlError gives through display() and debug(), and that password values stay
 * hidden, both in mask_passwords output and in the errors parse returns. error_with builds an
 * error by hand so each field can be set or left out, while the remaining tests feed whole
 * documents to parse. DisplayCase pairs an error with its exact expected text for both the display
 * and debug tables. MaskedReportCase lets a case skip the exact comparison while the search for
 * secret fragments still runs on every case.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pelvaro/toml/toml.hpp"

namespace pelvaro::toml {
namespace {

using namespace std::string_literals;

// A present input is copied into a new shared const string; an absent input or span leaves that
// field as a default-constructed TomlError has it.
TomlError error_with(std::string message, std::optional<std::string> input, std::vector<std::string> keys,
                     std::optional<Span> span) {
    TomlError e;
    e.message = std::move(message);
    if (input) e.input = std::make_shared<const std::string>(*input);
    e.keys = std::move(keys);
    e.span = span;
    return e;
}

TEST(TomlReport, TwelfthLineThirdColumn) {
    std::string doc;
    for (int i = 1; i <= 11; ++i) {
        const std::string n = std::to_string(i);
        doc += "k";
        doc += n + " = " + n + "\n";
    }
    doc += "  k1 = 2\n";
    auto r = parse(doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "TOML parse error at line 12, column 3\n"
              "   |\n"
              "12 |   k1 = 2\n"
              "   |   ^^\n"
              "duplicate key\n");
}

struct DisplayCase {
    TomlError error;
    std::string expected;
};

TEST(TomlReport, DisplayFollowsTheCaretRules) {
    const DisplayCase cases[] = {
        // carets limited to the rest of the line
        {error_with("m", "x = 1\nabc = 1\nz = 2\n", {}, Span{10, 20}),
         "TOML parse error at line 2, column 5\n  |\n2 | abc = 1\n  |     ^^^\nm\n"},
        // an empty span still gets one caret; the end of a text that ends with a line feed
        {error_with("m", "a = 1\n", {}, Span{6, 6}),
         "TOML parse error at line 2, column 1\n  |\n2 | \n  | ^\nm\n"},
        {error_with("m", "a = ", {}, Span{4, 4}),
         "TOML parse error at line 1, column 5\n  |\n1 | a = \n  |     ^\nm\n"},
        // columns count characters, not bytes
        {error_with("m", "\xC3\xA9 = x\n", {}, Span{5, 6}),
         "TOML parse error at line 1, column 5\n  |\n1 | \xC3\xA9 = x\n  |     ^\nm\n"},
        // a span past the end of the text is held to it
        {error_with("m", "ab", {}, Span{7, 9}),
         "TOML parse error at line 1, column 3\n  |\n1 | ab\n  |   ^\nm\n"},
        // without a span or a text: the message, then the key path when there is one
        {error_with("missing field `host`", std::nullopt, {"broker", "x"}, std::nullopt),
         "missing field `host`\nin `broker.x`\n"},
        {error_with("m", "a = 1", {"a"}, std::nullopt), "m\nin `a`\n"},
        {error_with("m", std::nullopt, {}, Span{0, 1}), "m\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.expected);
    }
}

TEST(TomlReport, DebugForm) {
    // The s suffix makes the first input a std::string that keeps its embedded NUL; a plain
    // character pointer would end the text there.
    const DisplayCase cases[] = {
        {error_with("duplicate key", "a = \"x\"\n\ta\\b\r\0\x01\x7f \xC3\xA9"s, {"a", "b"}, Span{3, 7}),
         R"(Error { message: "duplicate key", input: Some("a = \"x\"\n\ta\\b\r\0\u{1}\u{7f} é"), keys: ["a", "b"], span: Some(3..7) })"},
        {error_with("bad \"q\"", std::nullopt, {}, std::nullopt),
         R"(Error { message: "bad \"q\"", input: None, keys: [], span: None })"},
        {error_with("m", "", {"odd\"key"}, Span{0, 0}),
         R"(Error { message: "m", input: Some(""), keys: ["odd\"key"], span: Some(0..0) })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.debug(), c.expected);
    }
}

// A password value is replaced by *** whatever its form: quoted, multi-line, numeric, an array
// spread over lines, or an inline table. This also holds in dotted keys, inline tables and
// commented lines, and the trailing comment and line ending are kept. An unterminated basic string
// is masked only to the end of its line. A key that merely contains the word, text inside another
// string, a table header and a key with no value stay byte for byte. A literal-quoted key keeps
// its escapes undecoded, so it does not match.
TEST(TomlMask, PasswordValuesAreReplaced) {
    const std::pair<std::string, std::string> cases[] = {
        {"password = \"hunter2\"", "password = ***"},
        {"password='lit'", "password=***"},
        {"password = \"\"\"\nab\ncd\"\"\"\nx = 1", "password = ***\nx = 1"},
        {"password = '''a\n'b'''' # c", "password = *** # c"},
        {"password = 12345\n", "password = ***\n"},
        {"password = [\n \"a\", # ]\n \"b]\"\n]\nx = 1", "password = ***\nx = 1"},
        {"broker.password = \"s\"", "broker.password = ***"},
        {"\"password\" = \"s\"\n'password' = 's'", "\"password\" = ***\n'password' = ***"},
        {"b = { user = \"u\", password = \"s3\", port = 1 }",
         "b = { user = \"u\", password = ***, port = 1 }"},
        {"b = [{ password = \"s\" }, { password = 's2' }]", "b = [{ password = *** }, { password = *** }]"},
        {"a = { password = { x = 1 } }", "a = { password = *** }"},
        {"password = \"a\\\"b\" # c", "password = *** # c"},
        {"password = \"abc\nx = 1", "password = ***\nx = 1"},
        {"password = \"p\"\r\nx = 1", "password = ***\r\nx = 1"},
        {"# password = \"old\"\n  #password='x'", "# password = ***\n  #password=***"},
        {"[[broker]]\nname = \"a\" # password follows\npassword = \"p\"",
         "[[broker]]\nname = \"a\" # password follows\npassword = ***"},
        // not password values: left byte for byte
        {"passwords = \"x\"\nmy_password = \"y\"\nnote = \"password = z\"\n[password]\nk = 1 # no secret\n",
         "passwords = \"x\"\nmy_password = \"y\"\nnote = \"password = z\"\n[password]\nk = 1 # no secret\n"},
        {"note = \"\"\"\npassword = \"inner\"\n\"\"\"\n", "note = \"\"\"\npassword = \"inner\"\n\"\"\"\n"},
        {"password =\n", "password =\n"},
        // keys spelled with escapes name the same key for the reader
        {"\"pass\\u0077ord\" = \"s\"\nb.\"passwor\\U00000064\" = 's'\nc = { \"pass\\u0077ord\" = 1 }",
         "\"pass\\u0077ord\" = ***\nb.\"passwor\\U00000064\" = ***\nc = { \"pass\\u0077ord\" = *** }"},
        {"'pass\\u0077ord' = \"s\"\n\"pass\\u0077ordx\" = \"s\"\n\"pass\\u00\" = \"s\"",
         "'pass\\u0077ord' = \"s\"\n\"pass\\u0077ordx\" = \"s\"\n\"pass\\u00\" = \"s\""},
        // after a byte-order mark, as the reader skips it
        {"\xEF\xBB\xBFpassword = \"hunter2\"", "\xEF\xBB\xBFpassword = ***"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(mask_passwords(in), out) << in;
    }
}

struct MaskedReportCase {
    std::string doc;
    std::string display;  // empty: only check that no secret shows
};

// When the key path ends in password, a value in backquotes or double quotes inside the message
// becomes ***, and debug() masks the input too. In the hand-built case the escaped quote stays
// inside one double-quoted value, while the unmatched backquote before c is left alone.
TEST(TomlMask, MessagesAboutAPasswordValueHideIt) {
    // Only the key path varies, so any difference in output comes from the key alone.
    const auto bad_type = [](std::vector<std::string> keys) {
        return error_with("invalid type: integer `1234`, expected a string", "password = 1234\n",
                          std::move(keys), std::nullopt);
    };
    EXPECT_EQ(bad_type({"broker", "password"}).display(),
              "invalid type: integer `***`, expected a string\nin `broker.password`\n");
    EXPECT_EQ(
        bad_type({"broker", "password"}).debug(),
        R"(Error { message: "invalid type: integer `***`, expected a string", input: Some("password = ***\n"), )"
        R"(keys: ["broker", "password"], span: None })");
    EXPECT_EQ(error_with("bad \"a\\\"b\" and `c", std::nullopt, {"password"}, std::nullopt).display(),
              "bad \"***\" and `c\nin `password`\n");
    // Other keys keep their message.
    EXPECT_EQ(bad_type({"broker", "port"}).display(),
              "invalid type: integer `1234`, expected a string\nin `broker.port`\n");
}

TEST(TomlMask, ReportsNeverShowPasswords) {
    // The caret line is the bar, a space, then 54 more spaces, which places the caret at column
    // 55. That is where the 1 of 1x sits in the unmasked text, after the 28-byte quoted value,
    // even though the shown line with *** ends well before it.
    const std::string far(55, ' ');
    const MaskedReportCase cases[] = {
        {"[[broker]]\nname = \"a\"\npassword = \"hunter2\"\npassword = \"hunter3\"\n",
         "TOML parse error at line 4, column 1\n  |\n4 | password = ***\n  | ^^^^^^^^\nduplicate key\n"},
        // the error after a masked value: its real column; carets held to the shorter shown line
        {"b = { password = \"abcdefghijklmnopqrstuvwxyz\", port = 1x }\n",
         "TOML parse error at line 1, column 55\n  |\n1 | b = { password = ***, port = 1x }\n  |" + far +
             "^\ninvalid number\n"},
        {"password = \"\"\"\nsecret-one\nsecret-two",
         "TOML parse error at line 1, column 12\n  |\n1 | password = ***\n  |            ^^^\n"
         "unterminated multi-line string\n"},
        // the error inside a multi-line password: its line shows as the mask alone
        {"password = \"\"\"\nsec\x01ret\n\"\"\"",
         "TOML parse error at line 2, column 4\n  |\n2 | ***\n  |    ^\n"
         "invalid character in string, found control character U+0001\n"},
        {"[a]\npassword = 'secret-lit'\nx = = 1\n", ""},
        {"password = \"sec\\qret\"", ""},
        {"\xEF\xBB\xBFpassword = \"hunter2\"\nx = = 1\n", ""},
        {"\xEF\xBB\xBFpassword = \"hunter2\" x\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto r = parse(c.doc);
        ASSERT_FALSE(r.ok());
        const std::string display = r.error().display();
        const std::string debug = r.error().debug();
        if (!c.display.empty()) {
            EXPECT_EQ(display, c.display);
        }
        // Fragments as short as sec and ret catch a value shown in part. Both forms are searched
        // because debug() also carries the input.
        for (const char* secret : {"hunter", "abcdef", "secret", "sec", "ret"}) {
            EXPECT_EQ(display.find(secret), std::string::npos) << secret << " in " << display;
            EXPECT_EQ(debug.find(secret), std::string::npos) << secret << " in " << debug;
        }
    }
}

}  // namespace
}  // namespace pelvaro::toml
