/*
 * Checks the spectrum and waveline panels, the left column of the player's dashboard, glyph by
 * glyph and colour by colour. A test fills eq_heights or wave_history of a player, draw() renders
 * the whole screen and cuts out the nine rows of each panel, and these are compared with rows
 * built by graphics_row. Both panels are 33 columns wide and 72 cells across, and that width must
 * hold for whatever data is drawn, since the rest of the line stands to the right of it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/player.h"
#include "render/style.h"
#include "support/screen_fixtures.h"
#include "support/screen_player.h"
#include "support/text_lines.h"
#include "system/display_text.h"

namespace {

const std::string SCALE = "   20Hz       100Hz       500Hz       2kHz       8kHz       20kHz       ";

std::unique_ptr<TUIPlayer> make_player() {
    auto p = make_screen_player();
    p->tracks = {{"Song", "/tmp/m/s.mp3", "Dir", 200}};
    return p;
}

// Left column text of a dashboard line, including any padding format_row added.
std::string left_of(const std::string& line) {
    if (line.compare(0, SEP.size(), SEP) != 0) return "<no left border>";
    const std::size_t mid = line.find(SEP, SEP.size());
    if (mid == std::string::npos) return "<no middle border>";
    return line.substr(SEP.size(), mid - SEP.size());
}

struct Panels {
    std::vector<std::string> spectrum;  // rows 0..8
    std::vector<std::string> wave;      // rows 0..8
};

Panels draw(TUIPlayer& p) {
    const auto lines = split_lines(p.draw_player_screen());
    Panels out;
    if (lines.size() != 25) return out;
    for (int r = 0; r < 9; ++r) {
        out.spectrum.push_back(left_of(lines[static_cast<std::size_t>(3 + r)]));
        out.wave.push_back(left_of(lines[static_cast<std::size_t>(13 + r)]));
    }
    return out;
}

// A cell per column: nullptr for unlit, otherwise the glyph drawn in the column's colour.
std::string graphics_row(const std::vector<const char*>& glyphs) {
    std::string s = "   ";
    for (int i = 0; i < 33; ++i) {
        const char* g = glyphs[static_cast<std::size_t>(i)];
        // The colour is reset before the gap, so only the glyph carries it. Dividing by 33 and not
        // 32 means that the last column sits at 32/33, just short of the gradient's end.
        s += g ? get_gradient_color(i / 33.0) + g + RST + " " : std::string("  ");
    }
    return s + "   ";
}

std::string uniform_row(const char* glyph) { return graphics_row(std::vector<const char*>(33, glyph)); }

// ------------------------------------------------------------- spectrum

struct SpectrumCase {
    const char* name;
    double height;
    const char* levels[7];  // glyph at levels 0 (bottom) .. 6 (top); nullptr is unlit
};

// A height is spread over seven rows of eight steps each, rounded down. 0.25 * 7 is 1.75: one full
// block, then 6/8, drawn as ▆. 0.05 * 7 is 0.35, or 2.8 steps, drawn as ▂. A single step is drawn
// as a coloured blank, and so is any smaller height above zero in the bottom row, while zero
// itself gets no colour.
TEST(RenderSpectrumPanel, UniformHeightsGiveTheirRows) {
    const SpectrumCase cases[] = {
        {"full", 1.0, {"█", "█", "█", "█", "█", "█", "█"}},
        {"above full", 1.3, {"█", "█", "█", "█", "█", "█", "█"}},
        {"half: level 3 is a half block", 0.5, {"█", "█", "█", "▄", nullptr, nullptr, nullptr}},
        {"resting height: coloured blank at the bottom", 0.02, {" ", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"barely above zero", 1e-9, {" ", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"zero", 0.0, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"exactly one row", 1 / 7.0, {"█", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"one eighth stays blank", 0.03, {" ", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"quarter row", 0.05, {"▂", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"three eighths", 0.0625, {"▃", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"five eighths", 0.1, {"▅", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"seven eighths", 0.125, {"▇", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"one and three quarters", 0.25, {"█", "▆", nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"near the top", 0.95, {"█", "█", "█", "█", "█", "█", "▅"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make_player();
        p->eq_heights.assign(33, c.height);
        const Panels got = draw(*p);
        ASSERT_EQ(got.spectrum.size(), 9u);
        for (int r = 1; r <= 7; ++r) {
            SCOPED_TRACE("row " + std::to_string(r));
            const std::string& cell = got.spectrum[static_cast<std::size_t>(r)];
            // Rows run from the top and levels from the bottom, so row 1 shows level 6 and row 7
            // shows level 0.
            EXPECT_EQ(cell, uniform_row(c.levels[7 - r]));
            EXPECT_EQ(clean_len(cell), 72u);
            if (c.levels[7 - r] == nullptr) {
                EXPECT_EQ(cell, std::string(72, ' '));  // unlit cells carry no colour
            }
        }
    }
}

TEST(RenderSpectrumPanel, CaptionAndScaleRows) {
    auto p = make_player();
    const Panels got = draw(*p);
    ASSERT_EQ(got.spectrum.size(), 9u);
    // 2 cells of margin, 41 of caption and 29 of padding make 72. The padding follows the reset,
    // so it is not dimmed.
    EXPECT_EQ(got.spectrum[0], "  " + DIM + "33-BAND REAL-TIME SPECTRUM ANALYZER (FFT)" + RST + std::string(29, ' '));
    EXPECT_EQ(got.spectrum[8], SCALE);
    const struct {
        std::size_t pos;
        const char* label;
    } labels[] = {{3, "20Hz"}, {14, "100Hz"}, {26, "500Hz"}, {38, "2kHz"}, {49, "8kHz"}, {60, "20kHz"}};
    for (const auto& l : labels) EXPECT_EQ(got.spectrum[8].find(l.label), l.pos) << l.label;
}

TEST(RenderSpectrumPanel, EachBarReadsItsOwnHeightInItsOwnColour) {
    auto p = make_player();
    p->eq_heights.assign(33, 0.0);
    p->eq_heights[0] = 1.0;
    p->eq_heights[16] = 0.5;
    p->eq_heights[32] = 1.0;
    const Panels got = draw(*p);
    ASSERT_EQ(got.spectrum.size(), 9u);
    // These colours are written out for positions 16/33 and 32/33, so the test does not lean on
    // get_gradient_color, which graphics_row calls itself.
    const std::string c16 = "\x1b[38;2;92;111;248m";
    const std::string c32 = "\x1b[38;2;175;91;242m";
    // Fifteen unlit columns of two cells each, the stretch between bars 0 and 16 and again between
    // 16 and 32.
    const std::string gap15(30, ' ');
    // Top row: bars 0 and 32 only. Bar 0 is the accent colour, bar 32 the purple end.
    EXPECT_EQ(got.spectrum[1], "   " + ACCENT + "█" + RST + " " + gap15 + "  " + gap15 + c32 + "█" + RST + " " + "   ");
    // Level 3: bar 16 shows its half block.
    EXPECT_EQ(got.spectrum[4], "   " + ACCENT + "█" + RST + " " + gap15 + c16 + "▄" + RST + " " + gap15 + c32 + "█" + RST +
                                   " " + "   ");
    // Bar i's glyph stands at visible position 3 + 2i.
    std::vector<const char*> glyphs(33, nullptr);
    // At the bottom level a bar of 0.5 is as full as one of 1.0, so all three show a whole block.
    glyphs[0] = glyphs[16] = glyphs[32] = "█";
    EXPECT_EQ(got.spectrum[7], graphics_row(glyphs));
}

TEST(RenderSpectrumPanel, ColumnColoursFollowTheGradient) {
    auto p = make_player();
    p->eq_heights.assign(33, 1.0);
    const Panels got = draw(*p);
    ASSERT_EQ(got.spectrum.size(), 9u);
    const std::string& top = got.spectrum[1];
    // A byte offset, not a column: it starts after the margin's three spaces and moves on by each
    // cell's whole size, as escape sequences differ in length and the block takes three bytes.
    // After one mismatch the later offsets mean nothing, hence the ASSERT.
    std::size_t pos = 3;
    for (int i = 0; i < 33; ++i) {
        SCOPED_TRACE(i);
        const std::string expected = get_gradient_color(i / 33.0) + "█" + RST + " ";
        ASSERT_EQ(top.compare(pos, expected.size(), expected), 0);
        pos += expected.size();
    }
}

// ------------------------------------------------------------- waveline

struct WaveCase {
    const char* name;
    double level;
    bool lit[8];  // rows 1..8, top first
};

// The rows mirror around the centre: 4 and 5 are lit even at rest, and each quarter reached adds
// one row on either side. 0.5 reaches two quarters and lights rows 2 to 7. The outermost rows come
// at 0.75, so a full level looks the same.
TEST(RenderWavelinePanel, UniformLevelsLightMirroredRows) {
    const WaveCase cases[] = {
        {"rest", 0.0, {false, false, false, true, true, false, false, false}},
        {"below a quarter", 0.2, {false, false, false, true, true, false, false, false}},
        {"a quarter", 0.25, {false, false, true, true, true, true, false, false}},
        {"a half", 0.5, {false, true, true, true, true, true, true, false}},
        {"just below three quarters", std::nextafter(0.75, 0.0), {false, true, true, true, true, true, true, false}},
        {"three quarters", 0.75, {true, true, true, true, true, true, true, true}},
        {"full", 1.0, {true, true, true, true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make_player();
        p->wave_history.assign(33, c.level);
        const Panels got = draw(*p);
        ASSERT_EQ(got.wave.size(), 9u);
        for (int r = 1; r <= 8; ++r) {
            SCOPED_TRACE("row " + std::to_string(r));
            const std::string& text = got.wave[static_cast<std::size_t>(r)];
            EXPECT_EQ(text, uniform_row(c.lit[r - 1] ? "█" : nullptr));
            EXPECT_EQ(clean_len(text), 72u);
        }
    }
}

TEST(RenderWavelinePanel, CaptionRow) {
    auto p = make_player();
    const Panels got = draw(*p);
    ASSERT_EQ(got.wave.size(), 9u);
    // 2 + 43 + 27 cells make 72.
    EXPECT_EQ(got.wave[0], "  " + DIM + "COMPRESSED WAVELINE (REAL-TIME RMS TRACKER)" + RST + std::string(27, ' '));
}

TEST(RenderWavelinePanel, NewestLevelIsTheRightmostColumn) {
    auto p = make_player();
    p->wave_history.assign(33, 0.0);
    // 0.75 lights all eight rows and 0.25 only rows 3 to 6, so the top row tells the newest column
    // apart from column 1.
    p->wave_history[32] = 0.75;
    p->wave_history[1] = 0.25;
    const Panels got = draw(*p);
    ASSERT_EQ(got.wave.size(), 9u);
    const std::string c1 = "\x1b[38;2;15;130;254m";
    const std::string c32 = "\x1b[38;2;175;91;242m";
    // Top row: only the newest column.
    EXPECT_EQ(got.wave[1], "   " + std::string(64, ' ') + c32 + "█" + RST + " " + "   ");
    // Third row (threshold 1): columns 1 and 32.
    EXPECT_EQ(got.wave[3], "   " + std::string(2, ' ') + c1 + "█" + RST + " " + std::string(60, ' ') + c32 + "█" + RST + " " +
                               "   ");
    // Centre rows: every column.
    EXPECT_EQ(got.wave[4], uniform_row("█"));
    EXPECT_EQ(got.wave[5], uniform_row("█"));
}

// ------------------------------------------------------ widths on any data

TEST(RenderPanels, GraphicsRowsAre72WhateverTheData) {
    // The fixed seed makes every run draw the same data, so a failing round can be repeated.
    // Unsigned arithmetic wraps by definition, which the generator relies on.
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, so the quotient is at most (2^24 - 1) / 2^24 and
        // never reaches 1.
        return (seed >> 8) / static_cast<double>(1u << 24);  // [0, 1)
    };
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        auto p = make_player();
        for (int i = 0; i < 33; ++i) {
            // The factors push some values past 1, so rows are also measured with levels beyond
            // full.
            p->eq_heights[static_cast<std::size_t>(i)] = next() * 1.2;
            p->wave_history[static_cast<std::size_t>(i)] = next() * 1.1;
        }
        const std::string frame = p->draw_player_screen();
        const auto lines = split_lines(frame);
        ASSERT_EQ(lines.size(), 25u);
        // 121 is the whole dashboard line with both columns and borders. ASSERT stops at the first
        // bad line, since cutting out panels needs intact borders.
        for (const auto& line : lines) ASSERT_EQ(clean_len(line), 121u);
        const Panels got = draw(*p);
        ASSERT_EQ(got.spectrum.size(), 9u);
        // Row 8 is the frequency scale in the spectrum but still a graphics row in the waveline.
        // Row 0, the caption, does not depend on the data.
        for (int r = 1; r <= 8; ++r) {
            EXPECT_EQ(clean_len(got.spectrum[static_cast<std::size_t>(r)]), 72u);
            EXPECT_EQ(clean_len(got.wave[static_cast<std::size_t>(r)]), 72u);
        }
    }
}

}  // namespace
