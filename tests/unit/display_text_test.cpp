/*
 * Drives clean_len, display_text and append_display with byte strings written out as escapes.
 * clean_len measures the columns a string takes once colour sequences are removed, while the other
 * two turn controls, bidi controls, noncharacters and invalid bytes into the replacement
 * character. append_display adds to a string the caller already holds and returns the columns it
 * added, optionally up to a limit; display_text returns the filtered text by itself. Several tests
 * feed filtered text back into clean_len, so that the filter and the measure have to agree on
 * widths.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/screen_fixtures.h"
#include "system/display_text.h"

namespace {

// ---------------------------------------------------------------- clean_len

struct CleanLenCase {
    const char* name;
    std::string text;
    // Columns, neither bytes nor code points: three CJK characters are nine bytes and give 6.
    std::size_t expected;
};

// A sequence is removed only when it is ESC, '[', digits or semicolons, then 'm'. Anything that
// falls short stays and counts in full, ESC included: "\x1b[1;2x" has the wrong final byte and
// gives 6.
TEST(CleanLen, CountsColumnsLeftAfterRemovingSgrSequences) {
    const std::vector<CleanLenCase> cases = {
        {"empty", "", 0},
        {"plain ascii", "abc def", 7},
        {"reset only", "\x1b[0m", 0},
        {"empty parameter list", "\x1b[m", 0},
        {"empty parameter list between text", "a\x1b[mb", 2},
        {"truecolour sequence", "\x1b[38;2;10;132;255m", 0},
        {"colour, block glyph, reset, space", "\x1b[38;2;10;132;255m\xE2\x96\x88\x1b[0m ", 2},
        {"adjacent sequences", "\x1b[1m\x1b[38;2;1;2;3m\x1b[0m", 0},
        {"two-byte code points", "h\xC3\xA9llo", 5},
        {"box drawing glyphs", "\xE2\x95\xAD\xE2\x94\x80\xE2\x94\x82", 3},
        {"wide east asian counts two each", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 6},
        {"fullwidth latin counts two", "\xEF\xBC\xA1", 2},
        {"emoji counts two", "\xF0\x9F\x8E\xB5", 2},
        {"combining accent counts nothing", "e\xCC\x81", 1},
        {"zero-width space and joiner count nothing", "a\xE2\x80\x8B\xE2\x80\x8D" "b", 2},
        {"styled wide text", "\x1b[1m\xE4\xB8\xAD\x1b[0mx", 3},
        {"invalid bytes count one each", "\xFF\xFE" "a", 3},
        {"geometric shapes count one", "\xE2\x96\xB6\xE2\x96\x91", 2},
        {"styled multi-byte text", "\x1b[1m\xE2\x99\xAB\x1b[0m \xC3\xA9", 3},
        {"lone ESC", "\x1b", 1},
        {"ESC not followed by [", "\x1bm", 2},
        {"unterminated sequence", "\x1b[1", 3},
        {"ESC [ at the very end", "x\x1b[", 3},
        {"wrong final byte", "\x1b[1;2x", 6},
        {"colon is not a parameter character", "\x1b[38:2m", 7},
        {"space inside parameters", "\x1b[3 m", 5},
        {"bracket text without ESC", "[0m", 3},
        {"ESC before a full sequence", "\x1b\x1b[0m", 1},
        // The outer "\x1b[" fails at the inner ESC; removing the inner
        // "\x1b[0m" brings "\x1b[" and "m" together, which stay: 3 characters.
        {"removal does not rejoin", "\x1b[\x1b[0mm", 3},
        {"rejoined pair after text", "ab\x1b[\x1b[1;2mmcd", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_len(c.text), c.expected);
    }
}

// --------------------------------------------------------- display filter

TEST(DisplayFilter, EveryC0ControlAndDelBecomeReplacement) {
    // The counter is an int and is narrowed only when the string is built, so the failure trace
    // prints a number and not a raw control character.
    for (int b = 0x00; b <= 0x1F; ++b) {
        SCOPED_TRACE(b);
        // Adding a char to a std::string keeps the zero byte as real content, so the first round
        // does test "a", NUL, "z"; a plain literal would end at the NUL.
        const std::string in = std::string("a") + static_cast<char>(b) + "z";
        EXPECT_EQ(display_text(in), "a" + FFFD + "z");
    }
    // DEL lies outside the C0 range, so the loop above can't reach it.
    EXPECT_EQ(display_text("a\x7Fz"), "a" + FFFD + "z");
}

TEST(DisplayFilter, EveryC1ControlBecomesReplacement) {
    for (int cp = 0x80; cp <= 0x9F; ++cp) {
        SCOPED_TRACE(cp);
        // C1 controls take two bytes in UTF-8, built here by hand: 0x85 becomes C2 85. A bare 0x85
        // byte would test the invalid-byte rule instead.
        std::string in = "a";
        in += static_cast<char>(0xC0 | (cp >> 6));
        in += static_cast<char>(0x80 | (cp & 0x3F));
        in += "z";
        EXPECT_EQ(display_text(in), "a" + FFFD + "z");
        std::string out;
        // One column each for 'a', the replacement and 'z'; the two bytes of the control count
        // once, not twice.
        EXPECT_EQ(append_display(out, in), 3u);
    }
}

// Embeddings, overrides and isolates could reorder the rest of the line.
TEST(DisplayFilter, EveryBidiControlBecomesReplacement) {
    std::vector<char32_t> controls = {0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
    for (char32_t cp : controls) {
        SCOPED_TRACE(static_cast<int>(cp));
        // Every code point in the list needs the three-byte form: U+202E becomes E2 80 AE.
        std::string in = "a";
        in += static_cast<char>(0xE0 | (cp >> 12));
        in += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        in += static_cast<char>(0x80 | (cp & 0x3F));
        in += "z";
        EXPECT_EQ(display_text(in), "a" + FFFD + "z");
        EXPECT_EQ(clean_len(display_text(in)), 3u);
    }
    // Neighbours that only mark direction or join stay as they are.
    for (std::string kept : {"\xE2\x80\x8E", "\xE2\x80\x8D", "\xE2\x81\xA0"}) EXPECT_EQ(display_text(kept), kept);
}

// Encodes a code point in two, three or four bytes. There is no one-byte form and no check for
// surrogates, so callers must pass 0x80 or more; the smallest value used here is U+FDCF. U+1FFFE
// takes the last branch and becomes F0 9F BF BE.
std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    // The low six bits close all three forms, so the branches leave this byte out.
    out += static_cast<char>(0x80 | (cp & 0x3F));
    return out;
}

// D-Bus refuses a string holding a noncharacter, and with it the whole
// reply: all 66 go, their neighbours stay.
TEST(DisplayFilter, EveryNoncharacterBecomesReplacement) {
    std::vector<char32_t> nonchars;
    for (char32_t cp = 0xFDD0; cp <= 0xFDEF; ++cp) nonchars.push_back(cp);
    for (char32_t plane = 0; plane <= 0x10; ++plane) {
        // The last two code points of each of the 17 planes: plane 1 gives U+1FFFE and U+1FFFF.
        nonchars.push_back(plane * 0x10000 + 0xFFFE);
        nonchars.push_back(plane * 0x10000 + 0xFFFF);
    }
    // 32 from the block U+FDD0 to U+FDEF and 2 for each of 17 planes make 66. A wrong loop bound
    // stops the test here instead of quietly checking fewer.
    ASSERT_EQ(nonchars.size(), 66u);
    for (char32_t cp : nonchars) {
        SCOPED_TRACE(static_cast<int>(cp));
        std::string in = "a";
        in += utf8(cp);
        in += 'z';
        EXPECT_EQ(display_text(in), "a" + FFFD + "z");
        EXPECT_EQ(clean_len(display_text(in)), 3u);
    }
    // Values just outside the refused ones: U+FDCF and U+FDF0 flank the block, U+FFFD and U+1FFFD
    // come right before a plane's last pair, U+10000 and U+20000 right after one.
    for (char32_t cp : {0xFDCFu, 0xFDF0u, 0xFFFDu, 0x1FFFDu, 0x20000u, 0x10FFFDu, 0x10000u, 0xEFFFDu}) {
        SCOPED_TRACE(static_cast<int>(cp));
        EXPECT_EQ(display_text(utf8(cp)), utf8(cp));
    }
}

// clean_len takes the glyphs of the frames by their bytes; the library must agree.
TEST(CleanLen, FrameGlyphsMeasureAsTheUnicodeTableSays) {
    for (char32_t cp = 0x2500; cp < 0x25C0; ++cp) {
        std::string glyph;
        glyph += static_cast<char>(0xE0 | (cp >> 12));
        glyph += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        glyph += static_cast<char>(0x80 | (cp & 0x3F));
        // The é behind the glyph is one column wide, hence the + 1.
        EXPECT_EQ(clean_len(glyph + "\xC3\xA9"), char_columns(cp) + 1) << static_cast<int>(cp);
        // Agreement alone would also hold if both gave 2; this pins the width itself to one.
        EXPECT_EQ(char_columns(cp), 1u) << static_cast<int>(cp);
    }
}

struct FilterCase {
    const char* name;
    std::string in;
    std::string expected;
    // Checked against append_display's return value, which is in columns: two CJK characters give
    // 4, and an 'e' with a combining accent gives 1.
    std::size_t shown;  // code points appended
};

// A broken sequence is not swallowed as a unit. In E2 82 'z' both bytes are replaced separately
// and the 'z' survives, since it was never part of the sequence.
TEST(DisplayFilter, InvalidUtf8BecomesOneReplacementPerBadByte) {
    const std::vector<FilterCase> cases = {
        {"lone continuation byte", "a\x80z", "a" + FFFD + "z", 3},
        {"two lone continuation bytes", "\xBF\x80", FFFD + FFFD, 2},
        {"two-byte lead at the end", "ab\xC3", "ab" + FFFD, 3},
        {"two-byte lead before ascii", "\xC3z", FFFD + "z", 2},
        {"three-byte sequence cut short", "\xE2\x82z", FFFD + FFFD + "z", 3},
        {"four-byte lead at the end", "\xF0", FFFD, 1},
        {"overlong slash, two bytes", "\xC0\xAF", FFFD + FFFD, 2},
        {"overlong, C1 lead", "\xC1\xBF", FFFD + FFFD, 2},
        {"overlong slash, three bytes", "\xE0\x80\xAF", FFFD + FFFD + FFFD, 3},
        {"overlong, four bytes", "\xF0\x8F\xBF\xBF", FFFD + FFFD + FFFD + FFFD, 4},
        {"high surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD, 3},
        {"low surrogate", "\xED\xBF\xBF", FFFD + FFFD + FFFD, 3},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD, 4},
        {"invalid lead F8", "\xF8", FFFD, 1},
        {"byte FF", "x\xFFy", "x" + FFFD + "y", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text already there must survive and stay out of the returned count: for "a\x80z" the
        // return is 3, while the whole string measures 6.
        std::string out = "pre";
        EXPECT_EQ(append_display(out, c.in), c.shown);
        EXPECT_EQ(out, "pre" + c.expected);
        EXPECT_EQ(clean_len(out), 3 + c.shown);
    }
}

TEST(DisplayFilter, ValidTextPassesUnchanged) {
    const std::vector<FilterCase> cases = {
        {"ascii with punctuation", "Track 01 - Intro (Live)!~", "Track 01 - Intro (Live)!~", 25},
        {"first code point after C1 (U+00A0)", "\xC2\xA0", "\xC2\xA0", 1},
        {"latin", "Caf\xC3\xA9", "Caf\xC3\xA9", 4},
        {"last before surrogates (U+D7FF)", "\xED\x9F\xBF", "\xED\x9F\xBF", 1},
        {"first after surrogates (U+E000)", "\xEE\x80\x80", "\xEE\x80\x80", 1},
        {"the replacement character itself", "\xEF\xBF\xBD", "\xEF\xBF\xBD", 1},
        {"cjk", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", 4},
        {"emoji", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5", 2},
        {"combining accent", "e\xCC\x81", "e\xCC\x81", 1},
        {"last character (U+10FFFD)", "\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(append_display(out, c.in), c.shown);
        EXPECT_EQ(out, c.expected);
        // The one-argument form has to give the same text as appending to an empty string.
        EXPECT_EQ(display_text(c.in), c.expected);
    }
}

TEST(DisplayFilter, SgrLookalikeInANameIsDefused) {
    // A name holding a colour sequence must become visible text, not a style.
    const std::string shown = display_text("x\x1b[31my\x1b[2J");
    EXPECT_EQ(shown, "x" + FFFD + "[31my" + FFFD + "[2J");
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    // Only the two ESC bytes change, and the rest now counts as text: 'x', a replacement, the five
    // of "[31my", a replacement and the three of "[2J" make 11.
    EXPECT_EQ(clean_len(shown), 11u);
}

struct CutCase {
    const char* name;
    std::string in;
    std::size_t max_columns;
    std::string expected;
    // Can be less than max_columns, because a wide character is never split: CJK text cut at 3
    // gives 2.
    std::size_t shown;
};

// The limit applies after replacement, so an invalid byte uses up a column. A zero-width mark
// needs none and still goes in when the limit is already reached, which keeps the accent on the
// last 'e' of "abe".
TEST(DisplayFilter, CutCountsColumnsOfTheDisplayForm) {
    const std::vector<CutCase> cases = {
        {"ascii cut", "abcdef", 3, "abc", 3},
        {"shorter than the cut", "ab", 5, "ab", 2},
        {"exactly the cut", "abcde", 5, "abcde", 5},
        {"zero", "abc", 0, "", 0},
        {"two-byte code points", repeat("\xC3\xA9", 10), 4, repeat("\xC3\xA9", 4), 4},
        {"wide characters, even cut", repeat("\xE6\x97\xA5", 10), 4, repeat("\xE6\x97\xA5", 2), 4},
        {"wide character straddling the cut is left out", repeat("\xE6\x97\xA5", 10), 3, "\xE6\x97\xA5", 2},
        {"emoji straddling the cut", "a\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB5", 4, "a\xF0\x9F\x8E\xB5", 3},
        {"combining mark after the last kept character stays", "abe\xCC\x81" "cd", 3, "abe\xCC\x81", 3},
        {"bidi controls count one each", "\xE2\x80\xAE\xE2\x81\xA6" "ab", 3, FFFD + FFFD + "a", 3},
        {"controls count one each", "\x01\x02" "abc", 3, FFFD + FFFD + "a", 3},
        {"invalid bytes count one each", "\xFF\xFE\xFD" "abc", 4, FFFD + FFFD + FFFD + "a", 4},
        {"cut lands before a multi-byte", "ab\xC3\xA9", 2, "ab", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The '#' doesn't use up the limit: "abcdef" cut at 3 leaves "#abc" and returns 3.
        std::string out = "#";
        EXPECT_EQ(append_display(out, c.in, c.max_columns), c.shown);
        EXPECT_EQ(out, "#" + c.expected);
    }
}

}  // namespace
