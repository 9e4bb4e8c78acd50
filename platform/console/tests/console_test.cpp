#include <gtest/gtest.h>

#include <algorithm>

#include "pelvaro/console/figlet.hpp"
#include "pelvaro/console/table.hpp"

namespace pelvaro::console {
namespace {

TEST(DisplayWidth, CountsTerminalColumns) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {"file \u2192 env", 10},        // arrow: one column
        {"5000\u00b5s", 6},             // micro sign
        {"\u65e5\u672c", 4},            // wide CJK
        {"\u2705 ok", 5},               // emoji: two columns
        {"e\u0301", 1},                 // combining accent
        {"\x1b[32m\u2713\x1b[39m", 1},  // colour sequences take no room
        {"\xff", 1},                    // malformed byte: one replacement character
    };
    for (const auto& [text, width] : cases) EXPECT_EQ(display_width(text), width) << text;
}

TEST(CutText, KeepsWholeCharacters) {
    EXPECT_EQ(cut_text(std::string(25, 'h'), 25), std::string(25, 'h'));
    EXPECT_EQ(cut_text(std::string(26, 'h'), 25), std::string(24, 'h') + "\u2026");
    // The cut would fall inside the two-byte character: it goes before it.
    EXPECT_EQ(cut_text(std::string(23, 'h') + "\u00e4xyz", 25), std::string(23, 'h') + "\u2026");
}

TEST(Table, RoundedFrameWithWidthsAlignmentAndMinimums) {
    Table t({{"Parameter", Align::Left, 12}, {"N", Align::Right, 0}, {"Status", Align::Center, 0}});
    t.add_row({"Tick \u00b5s", "5", "\u25cf on"});
    t.add_row({"\u65e5\u672c", "1234", "x"});
    EXPECT_EQ(
        t.render(),
        "\u256d\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u252c"
        "\u2500\u2500\u2500\u2500\u2500\u2500\u252c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256e\n"
        "\u2502 Parameter    \u2502    N \u2502 Status \u2502\n"
        "\u251c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u253c"
        "\u2500\u2500\u2500\u2500\u2500\u2500\u253c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2524\n"
        "\u2502 Tick \u00b5s      \u2502    5 \u2502  \u25cf on  \u2502\n"
        "\u2502 \u65e5\u672c         \u2502 1234 \u2502   x    \u2502\n"
        "\u2570\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2534"
        "\u2500\u2500\u2500\u2500\u2500\u2500\u2534\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256f");
}

// Standard output keeps our colours and line ends; anything else that could drive the terminal is escaped.
TEST(ForTerminal, KeepsColoursAndLineEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b[1m\x1b[36mPelvaro\x1b[39m\x1b[0m\n", "\x1b[1m\x1b[36mPelvaro\x1b[39m\x1b[0m\n"},
        {"  \u2192 plant/\u00e4 \u2502\n\n", "  \u2192 plant/\u00e4 \u2502\n\n"},
        {"host \x1b[2J\x1b]0;title\x07!", "host \\u{1b}[2J\\u{1b}]0;title\\u{7}!"},
        {"a\rb\tc\x7f\xc2\x9b"
         "31m",
         "a\\u{d}b\\u{9}c\\u{7f}\\u{9b}31m"},
        {"\x1b[31", "\\u{1b}[31"},      // cut short: not a colour
        {"\x1b[?25l", "\\u{1b}[?25l"},  // hides the cursor: not a colour
        {"id\xff\n", "id\ufffd\n"},
        {"\\u{1b}[2J", "\\u{1b}[2J"},  // escaped once already
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(for_terminal(in), out) << in;
}

// Cells are escaped by the table itself, and measured as they are shown.
TEST(Table, EscapesItsCells) {
    Table t({{"Client ID", Align::Left, 0}});
    t.add_row({"c\x1b[2J\n"});
    t.add_row({"\u00e4"});
    const std::string text = t.render();
    const std::string shown = "c\\u{1b}[2J\\u{a}";  // 15 columns
    EXPECT_NE(text.find("\u2502 " + shown + " \u2502\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\u2502 \u00e4" + std::string(14, ' ') + " \u2502\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
}

TEST(Figlet, StandardFontAtFullWidth) {
    auto figure = figlet_standard("Pelvaro");
    ASSERT_TRUE(figure.has_value());
    EXPECT_EQ(*figure,
              "  ____           _                                \n"
              " |  _ \\    ___  | | __   __   __ _   _ __    ___  \n"
              " | |_) |  / _ \\ | | \\ \\ / /  / _` | | '__|  / _ \\ \n"
              " |  __/  |  __/ | |  \\ V /  | (_| | | |    | (_) |\n"
              " |_|      \\___| |_|   \\_/    \\__,_| |_|     \\___/ \n"
              "                                                  \n");
    EXPECT_FALSE(figlet_standard("").has_value());
    EXPECT_FALSE(figlet_standard("\u00e4").has_value());
}

}  // namespace
}  // namespace pelvaro::console
