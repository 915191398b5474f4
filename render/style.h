#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::string_view COLOR_BORDER = "\x1b[38;2;65;65;70m";
inline constexpr std::string_view COLOR_TEXT = "\x1b[38;2;235;235;240m";
inline constexpr std::string_view COLOR_DIM = "\x1b[38;2;130;130;135m";
inline constexpr std::string_view COLOR_ACCENT = "\x1b[38;2;10;132;255m";
inline constexpr std::string_view COLOR_GREEN = "\x1b[38;2;48;209;88m";
inline constexpr std::string_view COLOR_ORANGE = "\x1b[38;2;255;159;10m";
inline constexpr std::string_view RESET = "\x1b[0m";
inline constexpr std::string_view BOLD = "\x1b[1m";

// COLOR_BORDER "│" RESET: the vertical frame line between and around columns.
inline constexpr std::string_view BORDER_BAR = "\x1b[38;2;65;65;70m│\x1b[0m";

inline constexpr int LEFT_WIDTH = 72;
inline constexpr int RIGHT_WIDTH = 46;
inline constexpr int INNER_WIDTH = LEFT_WIDTH + RIGHT_WIDTH + 1;

// "\x1b[38;2;R;G;Bm" on the bar gradient, blue (ratio 0) towards purple.
std::string get_gradient_color(double ratio);

void append_repeat(std::string& out, std::string_view piece, int count);
void append_spaces(std::string& out, long count);  // nothing for count <= 0
// `text`, then spaces up to a visible width of `width`; wider text is not cut.
void append_padded(std::string& out, std::string_view text, int width);
void append_int(std::string& out, long value);
void append_left_aligned(std::string& out, long value, int width);  // padded on the right
void append_mm_ss(std::string& out, long seconds);
