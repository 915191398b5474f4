/*
 * Pins the text of the player's dashboard frame byte by byte, and the width of its lines. Helpers
 * build the expected rows from plain text and colour constants, and each test fills a fresh
 * player, draws it and looks at the result. A frame has 25 lines of 121 columns: three separators
 * around a left part of 72 and a right part of 46. The tests go from one base state to a table of
 * changes to it, then to names with control characters or unusual widths, and last to the size of
 * the frame buffer.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <utf8proc.h>

#include "app/player.h"
#include "render/style.h"
#include "support/screen_fixtures.h"
#include "support/screen_player.h"
#include "support/text_lines.h"
#include "system/display_text.h"

namespace {

// Independent width measure for building expectations: a regex for the
// colours, then utf8proc's column width of each code point.
long vis(const std::string& s) {
    // Static, so the regex is compiled once. It matches only sequences that end in m; any other
    // escape stays in the text and adds to the width.
    static const std::regex sgr("\x1b\\[[0-9;]*m");
    const std::string plain = std::regex_replace(s, sgr, "");
    long n = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(plain.data());
    for (utf8proc_ssize_t i = 0, len = 0; i < static_cast<utf8proc_ssize_t>(plain.size()); i += len) {
        utf8proc_int32_t cp = 0;
        len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(plain.size()) - i, &cp);
        // utf8proc returns a negative length for invalid bytes. Such a byte counts as one column
        // and the loop moves on by one, since adding the negative length would walk backwards.
        if (len <= 0) {
            len = 1;
            ++n;
        } else {
            // ASCII is counted as one column without asking utf8proc, which gives control
            // characters a width of 0; a stray one therefore still shows up in the sum.
            n += cp < 0x80 ? 1 : utf8proc_charwidth(cp);
        }
    }
    return n;
}

// ----------------------------------------------------- expected-frame builder

std::string frame_line(std::string_view l, std::string_view m, std::string_view r) {
    // The corner and junction characters take the places of the three separators: 1 + 72 + 1 + 46
    // + 1 = 121.
    return BORDER + std::string(l) + repeat("─", 72) + std::string(m) + repeat("─", 46) + std::string(r) + RST + "\n";
}

// Fills by columns and not by bytes: "é" padded to 3 gets two spaces although it takes two bytes,
// and colour sequences count for nothing. The text must not be wider than the width asked for.
std::string padded(const std::string& text, long width) { return text + spaces(width - vis(text)); }

std::string row(const std::string& left, const std::string& right) {
    return SEP + padded(left, 72) + SEP + padded(right, 46) + SEP + "\n";
}

std::string rule() { return "  " + BORDER + repeat("─", 40) + RST; }

// Left-aligned in at least two columns: 2 becomes "2 ", while 101 keeps its three digits and moves
// the rest of its row one column to the right.
std::string number_field(int n) {
    std::string s = std::to_string(n);
    return s.size() < 2 ? s + " " : s;
}

// Playlist row for the track at index k; `title` is its display form already cut.
std::string track_row(int k, bool current, const std::string& title, const std::string& mmss) {
    // The usual row takes 2 + 1 + 1 + 2 + 1 columns before the title, 29 for the title, then a
    // space and five for the time: 42 in all. That leaves four of the 46 to padding, which absorbs
    // a third digit or a time such as 100:00.
    std::string s = "  ";
    s += current ? ACCENT + "▶" + RST : std::string(" ");
    s += " " + number_field(k + 1) + " ";
    s += current ? TEXT : DIM;
    // The fill comes after the reset and is measured in columns, so the times line up under titles
    // with wide characters. The title has to be cut to 29 columns beforehand.
    s += title + RST + spaces(29 - vis(title)) + " " + DIM + mmss + RST;
    return s;
}

std::string header_left(const std::string& badge) {
    return " ♫  " + BLD + TEXT + "Orvane Pure Audio Engine" + RST + " " + badge;
}

// The rate comes in as finished text, so a case has to spell out its padding: "9 " for one digit,
// "100" for three.
std::string header_right(const std::string& badge, const std::string& fps_field) {
    return " " + badge + "  " + DIM + "FPS:" + fps_field + RST;
}

// `fill` is the number of lit cells out of 24. Both colours are written even when one part is
// empty, so at 0 and at 24 two colour sequences stand side by side.
std::string stream_row(int fill) {
    return "  Stream : [" + ACCENT + repeat("█", fill) + BORDER + repeat("░", 24 - fill) + RST + "]";
}

// Both parts of this bar share one colour, unlike the stream bar. The cells are volume * 12 / 100
// rounded down: 70 gives 8.4 and so 8, 35 gives 4, and 5 gives none.
std::string volume_row(int fill, int volume) {
    return "  Volume : " + ACCENT + repeat("█", fill) + repeat("░", 12 - fill) + RST + " " + std::to_string(volume) + "%";
}

std::string track_meta(const std::string& title) { return "  Track  : " + TEXT + title + RST; }
std::string folder_meta(const std::string& artist) { return "  Folder : " + DIM + artist + RST; }
std::string time_meta(const std::string& timer) { return "  Time   : " + TEXT + timer + RST; }

const std::string PAUSED = ORANGE + "[PAUSED]" + RST;
const std::string PLAYING = GREEN + "[PLAYING]" + RST;
const std::string MUTED = DIM + "[MUTED]" + RST;
const std::string TRIG = ORANGE + "TRIG-SIM" + RST;
const std::string FFT = GREEN + "FFT-ACTIVE" + RST;
// Exactly 72 columns with its trailing spaces, so row() adds no padding to it.
const std::string SCALE = "   20Hz       100Hz       500Hz       2kHz       8kHz       20kHz       ";
const std::string COMMAND = " [Space] Play/Pause | [N/P] Next/Prev | [W/S] Vol Up/Dn | [M] Mute | [Q] Exit";

// A graphics row where every column shows `glyph` (lit) or nothing.
std::string uniform_row(const char* glyph) {
    // Three columns of margin on each side and two for each of the 33 bands: 3 + 66 + 3 = 72, the
    // whole left part.
    std::string s = "   ";
    // A lit cell carries its own colour and reset, an unlit one is two bare spaces. The colour
    // position runs from 0 to 32/33 and never reaches 1.
    for (int i = 0; i < 33; ++i) s += glyph ? get_gradient_color(i / 33.0) + glyph + RST + " " : std::string("  ");
    return s + "   ";
}

// Base state: three tracks, the first current and paused at 65.7 s, bars at
// half height, waveline at rest.
void set_base(TUIPlayer& p) {
    p.tracks = {
        {"Morning Light", "/tmp/m/a.mp3", "Ambient", 185},
        {"Second Song", "/tmp/m/b.mp3", "Rock", 240},
        {"Third", "/tmp/m/c.flac", "Jazz", 59},
    };
    p.current_track_idx = 0;
    p.is_playing = false;
    p.is_muted = false;
    p.volume = 70;
    // The fraction is there to test rounding: the timer drops it and shows 01:05, and the stream
    // bar drops the half cell of 8.5.
    p.track_elapsed = 65.7;
    p.current_fps = 30;
    p.real_fft_enabled = false;
    // Half height over the seven spectrum rows is 3.5, hence three rows of full blocks with one
    // row of half blocks above them.
    p.eq_heights.assign(33, 0.5);
    // At rest the waveline still lights the two middle rows of its eight.
    p.wave_history.assign(33, 0.0);
    p.music_dir = "/tmp/m";
}

// The frame for set_base, written out from top to bottom; a change to one needs the same change to
// the other. The colours come from named constants, so this fixes where each colour stands and not
// its code.
std::string expected_base_frame() {
    const std::string none = uniform_row(nullptr);
    std::string s;
    s += frame_line("╭", "┬", "╮");
    s += row(header_left(PAUSED), header_right(TRIG, "30"));
    s += frame_line("├", "┼", "┤");
    s += row("  " + DIM + "33-BAND REAL-TIME SPECTRUM ANALYZER (FFT)" + RST, "  " + BLD + TEXT + "PLAYLIST MEDIA QUEUE" + RST);
    s += row(none, rule());                                           // level 6
    s += row(none, track_row(0, true, "Morning Light", "03:05"));     // level 5
    s += row(none, track_row(1, false, "Second Song", "04:00"));      // level 4
    s += row(uniform_row("▄"), track_row(2, false, "Third", "00:59"));  // level 3
    s += row(uniform_row("█"), "");
    s += row(uniform_row("█"), "");
    s += row(uniform_row("█"), "");
    s += row(SCALE, "");
    s += frame_line("├", "┼", "┤");
    s += row("  " + DIM + "COMPRESSED WAVELINE (REAL-TIME RMS TRACKER)" + RST, "  " + BLD + TEXT + "NOW PLAYING METADATA" + RST);
    s += row(none, rule());
    s += row(none, track_meta("Morning Light"));
    s += row(none, folder_meta("Ambient"));
    s += row(uniform_row("█"), time_meta("01:05 / 03:05"));
    s += row(uniform_row("█"), stream_row(8));  // 65.7 / 185 * 24 = 8.5
    s += row(none, volume_row(8, 70));
    s += row(none, "  Engine : " + DIM + "44.1kHz Stereo PCM via SDL2_mixer" + RST);
    s += row(none, "");
    // This line has no junction, because the command line below it spans both columns: 72 + 1 + 46
    // = 119.
    s += BORDER + "├" + repeat("─", 119) + "┤" + RST + "\n";
    // The command text takes 77 columns and the 42 spaces bring it to 119. They are written before
    // the reset, so the fill belongs to the dim part.
    s += SEP + DIM + COMMAND + spaces(42) + RST + SEP + "\n";
    s += frame_line("╰", "┴", "╯");
    return s;
}

// A failed ASSERT leaves only this helper and not the test that called it. Callers that go on to
// index lines therefore check the count themselves.
void expect_every_line_121(const std::string& frame) {
    const auto lines = split_lines(frame);
    ASSERT_EQ(lines.size(), 25u);
    ASSERT_EQ(frame.back(), '\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        // Measured with clean_len and not with vis, so the builder's own width measure is not the
        // judge of its padding.
        EXPECT_EQ(clean_len(lines[i]), 121u);
    }
}

TEST(RenderDashboard, BaseStateByteForByte) {
    auto p = make_screen_player();
    set_base(*p);
    const std::string& frame = p->draw_player_screen();
    const std::string expected = expected_base_frame();
    EXPECT_EQ(frame, expected);
    // Line by line as well, so that a failure names the line.
    const auto got = split_lines(frame);
    const auto want = split_lines(expected);
    // Must stop the test on a mismatch, as the loop below indexes both lists by the length of one.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        EXPECT_EQ(got[i], want[i]);
    }
    expect_every_line_121(frame);
}

TEST(RenderDashboard, RedrawStartsFromScratch) {
    auto p = make_screen_player();
    set_base(*p);
    // Marks the other screen drawn first. The dashboard does not show the music folder, so the
    // expected frame stays the base one.
    p->music_dir = "/tmp/somewhere";
    p->draw_no_tracks_screen();
    EXPECT_EQ(p->draw_player_screen(), expected_base_frame());
    // Drawn a second time with nothing changed: text left over from the first drawing would make
    // the frame longer than expected.
    EXPECT_EQ(p->draw_player_screen(), expected_base_frame());
}

// --------------------------------------------------------- table of states

// Splits a format_row line into its left and right texts (padding included).
bool split_columns(const std::string& line, std::string& left, std::string& right) {
    // The line must be long enough for three separators and have one at each end; the length test
    // comes first so that the subtraction below cannot wrap around.
    if (line.size() < 3 * SEP.size() || line.compare(0, SEP.size(), SEP) != 0 ||
        line.compare(line.size() - SEP.size(), SEP.size(), SEP) != 0)
        return false;
    // The search starts behind the first separator and takes the next one as the middle.
    const std::size_t mid = line.find(SEP, SEP.size());
    // If the one found is already the closing separator, there is no middle one and the line does
    // not have two columns.
    if (mid == std::string::npos || mid + SEP.size() > line.size() - SEP.size()) return false;
    left = line.substr(SEP.size(), mid - SEP.size());
    right = line.substr(mid + SEP.size(), line.size() - SEP.size() - (mid + SEP.size()));
    return true;
}

// What one side of one line must show. The text is given without trailing spaces; the comparison
// pads it to the width of its side.
struct Check {
    int line;   // 1-based
    char side;  // 'L' (72 wide) or 'R' (46 wide)
    std::string text;
};

// `setup` runs on top of set_base, so it sets only what differs, and `checks` lists only the lines
// that matter to the state.
struct State {
    std::string name;
    std::function<void(TUIPlayer&)> setup;
    std::vector<Check> checks;
};

// Titles count from 1 while indexes count from 0, so index 10 is "Song 11". The 200 seconds are
// the 03:20 that window_checks expects.
std::vector<Track> numbered_tracks(int n) {
    std::vector<Track> t;
    for (int k = 0; k < n; ++k) t.push_back({"Song " + std::to_string(k + 1), "/tmp/m/s.mp3", "Dir", 200});
    return t;
}

// Playlist rows 2..8 (dashboard lines 6..12) for a window starting at `start`.
std::vector<Check> window_checks(int count, int start, int current) {
    std::vector<Check> c;
    for (int r = 2; r <= 8; ++r) {
        const int k = start + r - 2;
        // Rows past the last track must be blank, so a short list is checked for leftovers too.
        c.push_back({r + 4, 'R', k < count ? track_row(k, k == current, "Song " + std::to_string(k + 1), "03:20") : ""});
    }
    return c;
}

std::vector<Check> concat(std::vector<Check> a, const std::vector<Check>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<State> states() {
    // Longer than both cuts, 29 columns in the playlist and 32 in the metadata. The setups capture
    // it by value because they run after this function has returned.
    const std::string t40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
    // Stream cells are elapsed / max(1, duration) * 24, rounded down and held between 0 and 24:
    // 184.99 of 185 gives 23, 250 of 185 gives 24, and -5 gives 0. Titles are cut by columns: 14
    // emoji take 28 of the 29, so one more space goes before the time. The muted badge takes
    // precedence over playing and paused, and the word MUTED replaces the volume bar.
    return {
        {"three tracks, second current",
         [](TUIPlayer& p) { p.current_track_idx = 1; },
         {{6, 'R', track_row(0, false, "Morning Light", "03:05")},
          {7, 'R', track_row(1, true, "Second Song", "04:00")},
          {8, 'R', track_row(2, false, "Third", "00:59")},
          {9, 'R', ""}, {10, 'R', ""}, {11, 'R', ""}, {12, 'R', ""},
          {16, 'R', track_meta("Second Song")},
          {17, 'R', folder_meta("Rock")},
          {18, 'R', time_meta("01:05 / 04:00")},
          {19, 'R', stream_row(6)}}},  // 65.7 / 240 * 24 = 6.57
        {"twenty tracks, index 10",
         [](TUIPlayer& p) { p.tracks = numbered_tracks(20); p.current_track_idx = 10; },
         window_checks(20, 7, 10)},
        {"twenty tracks, index 19",
         [](TUIPlayer& p) { p.tracks = numbered_tracks(20); p.current_track_idx = 19; },
         window_checks(20, 13, 19)},
        {"twenty tracks, index 2",
         [](TUIPlayer& p) { p.tracks = numbered_tracks(20); p.current_track_idx = 2; },
         window_checks(20, 0, 2)},
        {"twenty tracks, index 0",
         [](TUIPlayer& p) { p.tracks = numbered_tracks(20); p.current_track_idx = 0; },
         window_checks(20, 0, 0)},
        {"seven tracks, last current",
         [](TUIPlayer& p) { p.tracks = numbered_tracks(7); p.current_track_idx = 6; },
         window_checks(7, 0, 6)},
        {"eight tracks, last current",
         [](TUIPlayer& p) { p.tracks = numbered_tracks(8); p.current_track_idx = 7; },
         window_checks(8, 1, 7)},
        {"one track",
         [](TUIPlayer& p) { p.tracks = numbered_tracks(1); p.current_track_idx = 0; },
         window_checks(1, 0, 0)},
        {"105 tracks, index 100",
         [](TUIPlayer& p) { p.tracks = numbered_tracks(105); p.current_track_idx = 100; },
         concat(window_checks(105, 97, 100),
                {{9, 'R', "  " + ACCENT + "▶" + RST + " 101 " + TEXT + "Song 101" + RST + spaces(21) + " " + DIM + "03:20" + RST}})},
        {"105 tracks, last current",
         [](TUIPlayer& p) { p.tracks = numbered_tracks(105); p.current_track_idx = 104; },
         window_checks(105, 98, 104)},
        {"title of 40 characters",
         [t40](TUIPlayer& p) { p.tracks[0].title = t40; },
         {{6, 'R', track_row(0, true, t40.substr(0, 29), "03:05")},
          {16, 'R', track_meta(t40.substr(0, 32))}}},
        {"title of 40 two-byte characters",
         [](TUIPlayer& p) { p.tracks[0].title = repeat("é", 40); },
         {{6, 'R', "  " + ACCENT + "▶" + RST + " 1  " + TEXT + repeat("é", 29) + RST + " " + DIM + "03:05" + RST},
          {16, 'R', track_meta(repeat("é", 32))}}},
        {"title of 31 emoji, two columns each",
         [](TUIPlayer& p) { p.tracks[0].title = repeat("🎵", 31); },
         {{6, 'R', "  " + ACCENT + "▶" + RST + " 1  " + TEXT + repeat("🎵", 14) + RST + "  " + DIM + "03:05" + RST},
          {16, 'R', track_meta(repeat("🎵", 16))}}},
        {"short multi-byte title pads by columns",
         [](TUIPlayer& p) { p.tracks[1].title = "Café del Mar ♫"; },
         {{7, 'R', "    2  " + DIM + "Café del Mar ♫" + RST + spaces(15) + " " + DIM + "04:00" + RST}}},
        {"title of invalid bytes",
         [](TUIPlayer& p) { p.tracks[0].title = std::string(40, '\xFF'); },
         {{6, 'R', track_row(0, true, repeat(FFFD, 29), "03:05")},
          {16, 'R', track_meta(repeat(FFFD, 32))}}},
        {"artist of 40 characters",
         [t40](TUIPlayer& p) { p.tracks[0].artist = t40; },
         {{17, 'R', folder_meta(t40.substr(0, 32))}}},
        {"empty title and artist",
         [](TUIPlayer& p) { p.tracks[0].title = ""; p.tracks[0].artist = ""; },
         {{6, 'R', track_row(0, true, "", "03:05")},
          {16, 'R', track_meta("")},
          {17, 'R', folder_meta("")}}},
        {"durations 180 s and 100 minutes",
         [](TUIPlayer& p) { p.tracks[0].duration = 180; p.tracks[1].duration = 6000; },
         {{6, 'R', track_row(0, true, "Morning Light", "03:00")},
          {7, 'R', track_row(1, false, "Second Song", "100:00")},
          {18, 'R', time_meta("01:05 / 03:00")}}},
        {"duration of zero seconds",
         [](TUIPlayer& p) { p.tracks[0].duration = 0; },
         {{6, 'R', track_row(0, true, "Morning Light", "00:00")},
          {18, 'R', time_meta("01:05 / 00:00")},
          {19, 'R', stream_row(24)}}},
        {"duration of zero seconds, half a second in",
         [](TUIPlayer& p) { p.tracks[0].duration = 0; p.track_elapsed = 0.5; },
         {{18, 'R', time_meta("00:00 / 00:00")}, {19, 'R', stream_row(12)}}},  // divides by max(1, 0)
        {"negative elapsed after the clock was set back",
         [](TUIPlayer& p) { p.track_elapsed = -5.0; },
         {{19, 'R', stream_row(0)}}},
        {"elapsed beyond duration",
         [](TUIPlayer& p) { p.track_elapsed = 250.0; },
         {{18, 'R', time_meta("04:10 / 03:05")},
          {19, 'R', "  Stream : [" + ACCENT + repeat("█", 24) + BORDER + RST + "]"}}},
        {"elapsed zero",
         [](TUIPlayer& p) { p.track_elapsed = 0.0; },
         {{18, 'R', time_meta("00:00 / 03:05")},
          {19, 'R', "  Stream : [" + ACCENT + BORDER + repeat("░", 24) + RST + "]"}}},
        {"elapsed half way",
         [](TUIPlayer& p) { p.track_elapsed = 92.5; },
         {{18, 'R', time_meta("01:32 / 03:05")}, {19, 'R', stream_row(12)}}},
        {"elapsed just short of the end",
         [](TUIPlayer& p) { p.track_elapsed = 184.99; },
         {{18, 'R', time_meta("03:04 / 03:05")}, {19, 'R', stream_row(23)}}},
        {"elapsed over ten minutes",
         [](TUIPlayer& p) { p.tracks[0].duration = 6000; p.track_elapsed = 3599.9; },
         {{18, 'R', time_meta("59:59 / 100:00")}, {19, 'R', stream_row(14)}}},  // 0.59998 * 24 = 14.4
        {"volume 0",
         [](TUIPlayer& p) { p.volume = 0; },
         {{20, 'R', "  Volume : " + ACCENT + repeat("░", 12) + RST + " 0%"}}},
        {"volume 5", [](TUIPlayer& p) { p.volume = 5; }, {{20, 'R', volume_row(0, 5)}}},
        {"volume 35", [](TUIPlayer& p) { p.volume = 35; }, {{20, 'R', volume_row(4, 35)}}},
        {"volume 70", [](TUIPlayer& p) { p.volume = 70; }, {{20, 'R', volume_row(8, 70)}}},
        {"volume 100",
         [](TUIPlayer& p) { p.volume = 100; },
         {{20, 'R', "  Volume : " + ACCENT + repeat("█", 12) + RST + " 100%"}}},
        {"muted while playing",
         [](TUIPlayer& p) { p.is_playing = true; p.is_muted = true; },
         {{2, 'L', header_left(MUTED)}, {20, 'R', "  Volume : " + DIM + "MUTED" + RST}}},
        {"muted while paused",
         [](TUIPlayer& p) { p.is_muted = true; p.volume = 0; },
         {{2, 'L', header_left(MUTED)}, {20, 'R', "  Volume : " + DIM + "MUTED" + RST}}},
        {"playing", [](TUIPlayer& p) { p.is_playing = true; }, {{2, 'L', header_left(PLAYING)}}},
        {"paused", [](TUIPlayer& p) { p.is_playing = false; }, {{2, 'L', header_left(PAUSED)}}},
        {"fft active", [](TUIPlayer& p) { p.real_fft_enabled = true; }, {{2, 'R', header_right(FFT, "30")}}},
        {"trig sim", [](TUIPlayer& p) { p.real_fft_enabled = false; }, {{2, 'R', header_right(TRIG, "30")}}},
        {"fps of one digit", [](TUIPlayer& p) { p.current_fps = 9; }, {{2, 'R', header_right(TRIG, "9 ")}}},
        {"fps of zero", [](TUIPlayer& p) { p.current_fps = 0; }, {{2, 'R', header_right(TRIG, "0 ")}}},
        {"fps of two digits",
         [](TUIPlayer& p) { p.current_fps = 12; p.real_fft_enabled = true; },
         {{2, 'R', header_right(FFT, "12")}}},
        {"fps of three digits", [](TUIPlayer& p) { p.current_fps = 100; }, {{2, 'R', header_right(TRIG, "100")}}},
    };
}

TEST(RenderDashboard, StatesShowTheirLinesExactly) {
    for (const auto& st : states()) {
        SCOPED_TRACE(st.name);
        // A new player for every state, so that no setup carries over into the next one.
        auto p = make_screen_player();
        set_base(*p);
        st.setup(*p);
        const std::string& frame = p->draw_player_screen();
        expect_every_line_121(frame);
        const auto lines = split_lines(frame);
        ASSERT_EQ(lines.size(), 25u);
        for (const auto& c : st.checks) {
            SCOPED_TRACE("line " + std::to_string(c.line) + " " + c.side);
            std::string left, right;
            // Lines are numbered from 1 in the checks and from 0 in the list. A line that cannot
            // be split ends the whole test, as left and right would hold nothing to compare.
            ASSERT_TRUE(split_columns(lines[static_cast<std::size_t>(c.line - 1)], left, right));
            if (c.side == 'L')
                EXPECT_EQ(left, padded(c.text, 72));
            else
                EXPECT_EQ(right, padded(c.text, 46));
        }
    }
}

// ------------------------------------------------- hostile names in the frame

// Removes every colour and attribute sequence the dashboard itself emits.
std::string strip_own_sequences(std::string s) {
    std::vector<std::string> own = {BORDER, TEXT, DIM, ACCENT, GREEN, ORANGE, RST, BLD};
    // The same 33 positions as in uniform_row. A gradient colour not among them would stay in the
    // text, and its escape character would fail the caller's search.
    for (int i = 0; i < 33; ++i) own.push_back(get_gradient_color(i / 33.0));
    // After an erase the rest of the text has moved up, so the search resumes at the same position
    // and misses no neighbour.
    for (const auto& seq : own)
        for (std::size_t pos = s.find(seq); pos != std::string::npos; pos = s.find(seq, pos)) s.erase(pos, seq.size());
    return s;
}

TEST(RenderDashboard, EscapesInNamesNeverReachTheFrame) {
    auto p = make_screen_player();
    set_base(*p);
    // Sequences that would clear the screen and turn the text red if a terminal received them.
    p->tracks[0].title = "Evil\x1b[2J\x1b[31mName";
    // C2 9B is U+009B in UTF-8, a control sequence introducer in one character and without an
    // escape byte. The literal is split because a hex escape takes in every hex digit after it,
    // and the 2 would become part of it.
    p->tracks[0].artist = "Dir\x1b[1m\xC2\x9B" "2J";
    // A sequence that sets the window title, ended by the bell character.
    p->tracks[1].title = "Next\x1b]0;pwned\x07";
    const std::string& frame = p->draw_player_screen();

    EXPECT_EQ(strip_own_sequences(frame).find('\x1b'), std::string::npos);
    EXPECT_EQ(frame.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(frame.find('\x07'), std::string::npos);
    expect_every_line_121(frame);

    const auto lines = split_lines(frame);
    ASSERT_EQ(lines.size(), 25u);
    // Only the control character is replaced, one column for each; the rest of the sequence stays
    // as visible text. That makes 4 + 1 + 3 + 1 + 8 = 17 columns.
    const std::string evil = "Evil" + FFFD + "[2J" + FFFD + "[31mName";  // 17 characters
    // Written out without track_row or padded, so the widths are plain to see: 17 + 12 fills the
    // 29 title columns and four spaces end the row.
    EXPECT_EQ(lines[5], SEP + spaces(72) + SEP + "  " + ACCENT + "▶" + RST + " 1  " + TEXT + evil + RST + spaces(12) +
                            " " + DIM + "03:05" + RST + spaces(4) + SEP);
    EXPECT_EQ(lines[6] + "\n", row(uniform_row(nullptr), track_row(1, false, "Next" + FFFD + "]0;pwned" + FFFD, "04:00")));
    EXPECT_EQ(lines[15] + "\n", row(uniform_row(nullptr), track_meta(evil)));
    EXPECT_EQ(lines[16] + "\n", row(uniform_row(nullptr), folder_meta("Dir" + FFFD + "[1m" + FFFD + "2J")));
}

// Names of every width: each case gives the title, what the playlist shows of
// it (29 columns at most) and what the metadata shows (32 at most); the same
// text is the folder too. Every line stays 121 columns.
struct WidthCase {
    const char* name;
    std::string text;
    std::string playlist;
    std::string metadata;
};

TEST(RenderDashboard, NamesOfEveryWidthKeepEveryLineAt121Columns) {
    const std::string e_acute = "e\xCC\x81";  // e + combining acute accent
    const std::string rlo = "\xE2\x80\xAE";   // right-to-left override
    // Both cuts count columns and never split a character: seven pairs of "日本" take 28 of 29
    // columns, eight pairs exactly 32. Invalid bytes and direction controls each become one
    // replacement character of one column, while the zero-width space is kept and adds nothing.
    const std::vector<WidthCase> cases = {
        {"ascii", std::string(40, 'a'), std::string(29, 'a'), std::string(32, 'a')},
        {"precomposed accents", repeat("é", 40), repeat("é", 29), repeat("é", 32)},
        // Marks of no width stay with the character before them, also at the cut.
        {"combining accents", repeat(e_acute, 40), repeat(e_acute, 29), repeat(e_acute, 32)},
        {"cjk", repeat("日本", 20), repeat("日本", 7), repeat("日本", 8)},
        {"fullwidth latin", repeat("Ａ", 20), repeat("Ａ", 14), repeat("Ａ", 16)},
        {"emoji", repeat("🎶", 20), repeat("🎶", 14), repeat("🎶", 16)},
        // 28 narrow columns, then a wide one that would end at 30: left out,
        // and the padding makes up the column.
        {"wide character straddling the playlist cut", std::string(28, 'x') + "中文字", std::string(28, 'x'),
         std::string(28, 'x') + "中文"},
        {"wide character straddling the metadata cut", std::string(31, 'y') + "中", std::string(29, 'y'),
         std::string(31, 'y')},
        {"mixed", "Café 東京 🎵 naïve", "Café 東京 🎵 naïve", "Café 東京 🎵 naïve"},
        {"invalid utf-8", std::string(40, '\xFF'), repeat(FFFD, 29), repeat(FFFD, 32)},
        {"bidi controls", "abc" + rlo + "def\xE2\x81\xA6" "g", "abc" + FFFD + "def" + FFFD + "g",
         "abc" + FFFD + "def" + FFFD + "g"},
        {"zero-width space", "a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make_screen_player();
        set_base(*p);
        p->tracks[0].title = c.text;
        p->tracks[0].artist = c.text;
        // The same name in a row that is not current, since the two kinds of row are coloured
        // differently.
        p->tracks[1].title = c.text;
        const std::string& frame = p->draw_player_screen();
        expect_every_line_121(frame);
        const auto lines = split_lines(frame);
        ASSERT_EQ(lines.size(), 25u);
        EXPECT_EQ(lines[5] + "\n", row(uniform_row(nullptr), track_row(0, true, c.playlist, "03:05")));
        EXPECT_EQ(lines[6] + "\n", row(uniform_row(nullptr), track_row(1, false, c.playlist, "04:00")));
        EXPECT_EQ(lines[15] + "\n", row(uniform_row(nullptr), track_meta(c.metadata)));
        EXPECT_EQ(lines[16] + "\n", row(uniform_row(nullptr), folder_meta(c.metadata)));
    }
}

}  // namespace

namespace {

// The reserved frame buffer holds the largest dashboard there is: every cell
// lit, and every name in characters of four bytes and one column, the most
// bytes a column can take. Drawing it never grows the buffer.
TEST(RenderDashboard, LargestFrameFitsTheReservedBuffer) {
    auto p = make_screen_player();
    // Forty characters exceed both cuts, so each name fills its field: 29 columns are 116 bytes in
    // the playlist and 32 are 128 in the metadata.
    const std::string widest = repeat("\xF0\x9D\x90\x80", 40);  // U+1D400, one column each
    for (int k = 0; k < 120; ++k) p->tracks.push_back({widest, "/m/x.mp3", widest, 6000});
    // Far enough down that all seven visible rows, 108 to 114, have three-digit numbers. The 6000
    // seconds likewise give the longer time 100:00.
    p->current_track_idx = 110;
    p->is_playing = true;
    p->real_fft_enabled = true;
    p->volume = 100;
    p->track_elapsed = 5999.0;
    p->current_fps = 99;
    // Full height lights every spectrum cell, and each lit cell carries a colour and a reset
    // besides its glyph, far more bytes than two spaces.
    p->eq_heights.assign(33, 1.0);
    p->wave_history.assign(33, 1.0);
    // Taken before drawing: a string that has to grow gets a new capacity, which the size alone
    // would not reveal.
    const std::size_t capacity = p->frame.capacity();
    const std::string& frame = p->draw_player_screen();
    EXPECT_LE(frame.size(), FRAME_BUFFER_BYTES);
    EXPECT_EQ(p->frame.capacity(), capacity) << "the frame outgrew its buffer at " << frame.size() << " bytes";
}

}  // namespace
