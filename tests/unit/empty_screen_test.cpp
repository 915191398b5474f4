#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/player.h"
#include "support/screen_fixtures.h"
#include "support/screen_player.h"
#include "support/text_lines.h"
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
    const std::string wide_left = "\x1b[1m" + std::string(72, 'x') + "\x1b[0m";
    const std::string wider_left = std::string(80, 'y');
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
    EXPECT_EQ(clean_len(p->format_row("abc", "def")), 122u);  // 121 plus the line feed
    EXPECT_EQ(clean_len(p->format_row(std::string(80, 'a'), "")), 130u);
    EXPECT_EQ(clean_len(p->format_row("", std::string(50, 'b'))), 126u);
}

// ----------------------------------------------------- empty-library screen

TEST(RenderEmptyScreen, ExactBytesForAPlainDirectory) {
    auto p = make_screen_player();
    p->music_dir = "/tmp/orvane-music";
    const std::string& screen = p->draw_no_tracks_screen();
    EXPECT_EQ(screen, expected_empty_screen("/tmp/orvane-music", 17));

    const auto lines = split_lines(screen);
    ASSERT_EQ(lines.size(), 9u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(clean_len(lines[i]), 121u);
    }
}

TEST(RenderEmptyScreen, DrawingAgainGivesTheSameFrame) {
    auto p = make_screen_player();
    p->music_dir = "/tmp/orvane-music";
    const std::string first = p->draw_no_tracks_screen();
    EXPECT_EQ(p->draw_no_tracks_screen(), first);
    p->music_dir = "/x";
    EXPECT_EQ(p->draw_no_tracks_screen(), expected_empty_screen("/x", 2));
}

struct DirCase {
    const char* name;
    std::string dir;
    std::string shown;
    int visible;
};

TEST(RenderEmptyScreen, DirectoryLineWidths) {
    const std::string dir117 = "/" + std::string(116, 'd');
    const std::string dir130 = "/" + std::string(129, 'e');
    const std::vector<DirCase> cases = {
        {"multi-byte name pads by columns, wide counting two", "/tmp/M\xC3\xBCsik \xE6\x97\xA5", "/tmp/M\xC3\xBCsik \xE6\x97\xA5", 13},
        {"117 characters fill the line exactly", dir117, dir117, 117},
        {"longer than 117 pushes the border out", dir130, dir130, 130},
        {"control sequence shown as text", "/tmp/a\x1b[2Jb", "/tmp/a" + FFFD + "[2Jb", 11},
        {"invalid bytes shown as replacements", "/tmp/\xFF\xFE", "/tmp/" + FFFD + FFFD, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make_screen_player();
        p->music_dir = c.dir;
        const std::string& screen = p->draw_no_tracks_screen();
        EXPECT_EQ(screen, expected_empty_screen(c.shown, c.visible));
        const auto lines = split_lines(screen);
        ASSERT_EQ(lines.size(), 9u);
        EXPECT_EQ(clean_len(lines[5]), static_cast<std::size_t>(c.visible > 117 ? c.visible + 4 : 121));
    }
}

TEST(RenderEmptyScreen, EscapeInDirectoryNeverReachesTheTerminal) {
    auto p = make_screen_player();
    p->music_dir = "\x1b[2J\x1b[H\x1b]0;title\x07\x1b[31m";
    const std::string& screen = p->draw_no_tracks_screen();
    EXPECT_EQ(screen.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(screen.find("\x1b[H"), std::string::npos);
    EXPECT_EQ(screen.find("\x1b]"), std::string::npos);
    EXPECT_EQ(screen.find('\x07'), std::string::npos);
    EXPECT_EQ(screen.find("\x1b[31m"), std::string::npos);
    const auto lines = split_lines(screen);
    ASSERT_EQ(lines.size(), 9u);
    // 2 + "?[2J?[H?]0;title??[31m" (22) = 24 visible, padded to 119.
    EXPECT_EQ(clean_len(lines[5]), 121u);
    EXPECT_EQ(lines[5], SEP + "  " + BLD + ACCENT + FFFD + "[2J" + FFFD + "[H" + FFFD + "]0;title" + FFFD + FFFD +
                            "[31m" + RST + spaces(95) + SEP);
}

}  // namespace
