#pragma once

#include <string>
#include <string_view>

// The frame lines both screens are built from. Each appends one whole line,
// "\n" included.

// COLOR_BORDER, `left`, INNER_WIDTH x "─", `right`, RESET: a full-width border.
void append_border_line(std::string& out, std::string_view left, std::string_view right);

// The same split into the dashboard's two columns at `middle`.
void append_column_border_line(std::string& out, std::string_view left, std::string_view middle,
                               std::string_view right);

// "│", then `style`, `text` and spaces up to INNER_WIDTH columns, RESET when
// a style was given, then "│". Wider text is not cut.
void append_boxed(std::string& out, std::string_view text, std::string_view style = {});

// "│", `left_text` padded to LEFT_WIDTH, "│", `right_text` padded to
// RIGHT_WIDTH, "│": one line of the dashboard's two columns. Wider text is
// neither cut nor padded.
void append_columns(std::string& out, std::string_view left_text, std::string_view right_text);
