#include <gtest/gtest.h>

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
