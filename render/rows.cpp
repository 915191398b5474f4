/*
 * Appends whole frame lines to the caller's string, with borders and text rows sharing the same
 * width constants so that their edges meet.
 */
#include "render/rows.h"

#include "render/style.h"

void append_border_line(std::string& out, std::string_view left, std::string_view right) {
    out += COLOR_BORDER;
    out += left;
    append_repeat(out, "─", INNER_WIDTH);
    out += right;
    out += RESET;
    out += '\n';
}

// Ends level with a full-width border only while INNER_WIDTH equals LEFT_WIDTH + RIGHT_WIDTH + 1,
// the one being the middle piece.
void append_column_border_line(std::string& out, std::string_view left, std::string_view middle,
                               std::string_view right) {
    out += COLOR_BORDER;
    out += left;
    append_repeat(out, "─", LEFT_WIDTH);
    out += middle;
    append_repeat(out, "─", RIGHT_WIDTH);
    out += right;
    out += RESET;
    out += '\n';
}

void append_boxed(std::string& out, std::string_view text, std::string_view style) {
    out += BORDER_BAR;
    out += style;
    append_padded(out, text, INNER_WIDTH);
    // After the padding, so the style covers the full width of the box.
    if (!style.empty()) out += RESET;
    out += BORDER_BAR;
    out += '\n';
}

void append_columns(std::string& out, std::string_view left_text, std::string_view right_text) {
    out += BORDER_BAR;
    append_padded(out, left_text, LEFT_WIDTH);
    out += BORDER_BAR;
    append_padded(out, right_text, RIGHT_WIDTH);
    out += BORDER_BAR;
    out += '\n';
}
