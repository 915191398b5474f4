/*
 * Checks that the palette's sequences add nothing to a text's measured length and that the
 * gradient gives the exact colour sequence for chosen ratios.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "render/style.h"
#include "system/display_text.h"

namespace {

// ------------------------------------------------------------- palette

TEST(RenderPalette, EntriesAreInvisible) {
    for (std::string_view seq : {COLOR_BORDER, COLOR_TEXT, COLOR_DIM, COLOR_ACCENT, COLOR_GREEN, COLOR_ORANGE, RESET, BOLD}) {
        SCOPED_TRACE(std::string(seq.substr(1)));
        EXPECT_EQ(clean_len(seq), 0u);
        EXPECT_EQ(clean_len(std::string(seq) + "ab" + std::string(seq)), 2u);
    }
}

// ------------------------------------------------------- get_gradient_color

TEST(RenderGradientColor, EndpointsAndRatios) {
    EXPECT_EQ(get_gradient_color(0.0), std::string(COLOR_ACCENT));
    // Each channel runs in a straight line from 10;132;255 to 181;90;242 and drops its fraction:
    // at 0.5 red is 10 + 85.5 = 95.5, giving 95, and blue is 255 - 6.5 = 248.5, giving 248.
    const struct {
        double ratio;
        const char* expected;
    } cases[] = {
        {0.0, "\x1b[38;2;10;132;255m"},
        {1 / 33.0, "\x1b[38;2;15;130;254m"},
        {0.25, "\x1b[38;2;52;121;251m"},
        {16 / 33.0, "\x1b[38;2;92;111;248m"},
        {0.5, "\x1b[38;2;95;111;248m"},
        {32 / 33.0, "\x1b[38;2;175;91;242m"},
        {1.0, "\x1b[38;2;181;90;242m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ratio);
        EXPECT_EQ(get_gradient_color(c.ratio), c.expected);
    }
}

}  // namespace
