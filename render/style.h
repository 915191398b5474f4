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

// Visible width in terminal columns once every SGR sequence is removed: wide
// and fullwidth characters and emoji take 2, combining marks and other
// zero-width characters 0, everything else 1 (widths from utf8proc).
std::size_t clean_len(std::string_view s);

// Columns one code point takes on the terminal.
std::size_t char_columns(char32_t cp);

// "\x1b[38;2;R;G;Bm" on the bar gradient, blue (ratio 0) towards purple.
std::string get_gradient_color(double ratio);

// Appends `s` in its display form, at most `max_columns` columns of it, and
// returns how many columns were appended; a wide character that would pass
// the limit is left out whole. Control characters (C0, DEL, C1), bidi
// embeddings, overrides and isolates, and bytes that are not valid UTF-8
// become U+FFFD, so a file name can never drive or reorder the terminal.
std::size_t append_display(std::string& out, std::string_view s, std::size_t max_columns = std::string_view::npos);
std::string display_text(std::string_view s);

void append_repeat(std::string& out, std::string_view piece, int count);
void append_spaces(std::string& out, long count);  // nothing for count <= 0
// `text`, then spaces up to a visible width of `width`; wider text is not cut.
void append_padded(std::string& out, std::string_view text, int width);
void append_int(std::string& out, long value);
void append_left_aligned(std::string& out, long value, int width);  // padded on the right
void append_mm_ss(std::string& out, long seconds);
