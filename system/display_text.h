#pragma once

// Text as the terminal shows it: the filter that makes any bytes safe to
// put on the screen or the bus, and the columns text takes once shown.

#include <cstddef>
#include <string>
#include <string_view>

// Visible width in terminal columns once every SGR sequence is removed: wide
// and fullwidth characters and emoji take 2, combining marks and other
// zero-width characters 0, everything else 1 (widths from utf8proc).
std::size_t clean_len(std::string_view s);

// Columns one code point takes on the terminal.
std::size_t char_columns(char32_t cp);

// Appends `s` in its display form, at most `max_columns` columns of it, and
// returns how many columns were appended; a wide character that would pass
// the limit is left out whole. Control characters (C0, DEL, C1), bidi
// embeddings, overrides and isolates, noncharacters (U+FDD0-U+FDEF and the
// last two of every plane) and bytes that are not valid UTF-8 become
// U+FFFD, so a file name can never drive or reorder the terminal, nor make
// the bus refuse a reply.
std::size_t append_display(std::string& out, std::string_view s, std::size_t max_columns = std::string_view::npos);
std::string display_text(std::string_view s);
