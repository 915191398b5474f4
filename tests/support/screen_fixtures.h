#pragma once

// What the screen tests build their expected frames from: the palette, typed
// out once as the exact bytes a terminal receives, and small text helpers.

#include <string>
#include <string_view>

inline const std::string BORDER = "\x1b[38;2;65;65;70m";
inline const std::string TEXT = "\x1b[38;2;235;235;240m";
inline const std::string DIM = "\x1b[38;2;130;130;135m";
inline const std::string ACCENT = "\x1b[38;2;10;132;255m";
inline const std::string GREEN = "\x1b[38;2;48;209;88m";
inline const std::string ORANGE = "\x1b[38;2;255;159;10m";
inline const std::string RST = "\x1b[0m";
inline const std::string BLD = "\x1b[1m";
inline const std::string SEP = BORDER + "│" + RST;  // the vertical frame line
inline const std::string FFFD = "\xEF\xBF\xBD";     // what the display filter puts for a bad character

inline std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += piece;
    return out;
}

inline std::string spaces(long n) { return n > 0 ? std::string(static_cast<std::size_t>(n), ' ') : std::string(); }

// One line of the empty-library screen: `text` of `visible` columns, filled to 119.
inline std::string boxed(const std::string& text, int visible) { return SEP + text + spaces(119 - visible) + SEP + "\n"; }

// The whole empty-library screen for a music folder shown as `dir_shown`,
// `dir_visible` columns wide.
inline std::string expected_empty_screen(const std::string& dir_shown, int dir_visible) {
    std::string s;
    s += BORDER + "╭" + repeat("─", 119) + "╮" + RST + "\n";
    s += boxed("  " + BLD + ORANGE + "TUI AUDIO DIRECTORY SCAN EMPTY" + RST, 32);
    s += BORDER + "├" + repeat("─", 119) + "┤" + RST + "\n";
    s += boxed("", 0);
    s += boxed("  Please drop compatible music files (.mp3, .wav, .ogg, .flac) inside:", 70);
    s += boxed("  " + BLD + ACCENT + dir_shown + RST, 2 + dir_visible);
    s += boxed("", 0);
    s += boxed("  The player is scanning this folder automatically now...", 57);
    s += BORDER + "╰" + repeat("─", 119) + "╯" + RST + "\n";
    return s;
}
