/*
 * Compares the whole text format_row returns for one two-column row with strings put together by
 * hand. The expected rows are built from SEP, spaces() and repeat(), so a wrong separator, a
 * missing line feed or padding counted in bytes all show up. Each test makes a player with
 * make_screen_player and calls format_row on it directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/player.h"
#include "support/screen_fixtures.h"
#include "support/screen_player.h"
#include "system/display_text.h"

namespace {

// ---------------------------------------------------------------- format_row

struct RowCase {
    const char* name;
    std::string left;
    std::string right;
    std::string expected;
};

TEST(RenderFormatRow, PadsEachColumnToItsWidthWithoutCutting) {
    // 72 visible columns in 80 bytes: the two escape sequences take 4 bytes each but no column.
    const std::string wide_left = "\x1b[1m" + std::string(72, 'x') + "\x1b[0m";
    const std::string wider_left = std::string(80, 'y');
    // 46 columns in 138 bytes, three for each character.
    const std::string exact_right = repeat("\xE2\x96\x88", 46);
    const std::string wider_right = std::string(50, 'z');
    const std::vector<RowCase> cases = {
        {"both empty", "", "", SEP + spaces(72) + SEP + spaces(46) + SEP + "\n"},
        {"short plain texts", "abc", "xy", SEP + "abc" + spaces(69) + SEP + "xy" + spaces(44) + SEP + "\n"},
        {"styled texts measure visible width",
         "\x1b[38;2;1;2;3mab\x1b[0m", "\x1b[1mq\x1b[0m",
         SEP + "\x1b[38;2;1;2;3mab\x1b[0m" + spaces(70) + SEP + "\x1b[1mq\x1b[0m" + spaces(45) + SEP + "\n"},
        {"multi-byte counts code points",
         repeat("\xC3\xA9", 10), "\xE2\x99\xAB",
         SEP + repeat("\xC3\xA9", 10) + spaces(62) + SEP + "\xE2\x99\xAB" + spaces(45) + SEP + "\n"},
        {"left of exactly 72 gets no padding", wide_left, "", SEP + wide_left + SEP + spaces(46) + SEP + "\n"},
        {"wider left is neither cut nor padded", wider_left, "r", SEP + wider_left + SEP + "r" + spaces(45) + SEP + "\n"},
        {"right of exactly 46 gets no padding", "", exact_right, SEP + spaces(72) + SEP + exact_right + SEP + "\n"},
        {"wider right is neither cut nor padded", "l", wider_right, SEP + "l" + spaces(71) + SEP + wider_right + SEP + "\n"},
    };
    auto p = make_screen_player();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p->format_row(c.left, c.right), c.expected);
    }
}

TEST(RenderFormatRow, RowIs121ColumnsUnlessATextIsWider) {
    auto p = make_screen_player();
    // 72 + 46 and three one-column separators make 121. A wider text takes the place of its
    // column's width, so 80 + 46 + 3 + 1 gives 130 and 72 + 50 + 3 + 1 gives 126.
    EXPECT_EQ(clean_len(p->format_row("abc", "def")), 122u);  // 121 plus the line feed
    EXPECT_EQ(clean_len(p->format_row(std::string(80, 'a'), "")), 130u);
    EXPECT_EQ(clean_len(p->format_row("", std::string(50, 'b'))), 126u);
}

}  // namespace
