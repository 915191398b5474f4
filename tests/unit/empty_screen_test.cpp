/*
 * Checks the frame drawn when there are no tracks to play, above all the line that shows the music
 * directory. Each test sets music_dir on a new player, draws, and compares the result with
 * expected_empty_screen() or measures its split lines. The directory name may hold wide
 * characters, control sequences or invalid bytes, and the frame must show it without passing
 * control bytes through.
 */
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
    // A copy, not a reference: if both draws returned the same buffer, the frame would otherwise
    // be compared with itself.
    const std::string first = p->draw_no_tracks_screen();
    EXPECT_EQ(p->draw_no_tracks_screen(), first);
    p->music_dir = "/x";
    // The second path is shorter, so text left over from the first draw would show up here.
    EXPECT_EQ(p->draw_no_tracks_screen(), expected_empty_screen("/x", 2));
}

struct DirCase {
    const char* name;
    std::string dir;
    std::string shown;
    // Terminal columns, not bytes: "/tmp/" is 5, the five-letter name 5, the space 1 and the wide
    // character 2, which makes 13.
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
        // A border on each side and two leading spaces take 4 columns. A name of 117 gives exactly
        // 121, a shorter one is padded to that, and one of 130 gives 134 because it is not cut.
        EXPECT_EQ(clean_len(lines[5]), static_cast<std::size_t>(c.visible > 117 ? c.visible + 4 : 121));
    }
}

TEST(RenderEmptyScreen, EscapeInDirectoryNeverReachesTheTerminal) {
    auto p = make_screen_player();
    p->music_dir = "\x1b[2J\x1b[H\x1b]0;title\x07\x1b[31m";
    const std::string& screen = p->draw_no_tracks_screen();
    // Searched in the whole frame, since a sequence that survived on any line would act on the
    // terminal.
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
