/*
 * Builds terminal text by appending to the caller's string, so pieces of a line can share one
 * buffer, with padding worked out after the text is in.
 */
#include "render/style.h"

#include <charconv>
#include <cmath>

#include "system/display_text.h"

std::string get_gradient_color(double ratio) {
    std::string out = "\x1b[38;2;";
    // Ratio 0.5 gives 95.5, 111 and 248.5, cut to 95;111;248.
    append_int(out, static_cast<long>(std::trunc(10 + 171 * ratio)));
    out += ';';
    append_int(out, static_cast<long>(std::trunc(132 - 42 * ratio)));
    out += ';';
    append_int(out, static_cast<long>(std::trunc(255 - 13 * ratio)));
    out += 'm';
    return out;
}

void append_repeat(std::string& out, std::string_view piece, int count) {
    for (int k = 0; k < count; ++k) out += piece;
}

void append_spaces(std::string& out, long count) {
    if (count > 0) out.append(static_cast<std::size_t>(count), ' ');
}

void append_padded(std::string& out, std::string_view text, int width) {
    out += text;
    // The cast keeps the subtraction signed: wider text gives a negative count, which adds
    // nothing, instead of wrapping to a huge one.
    append_spaces(out, width - static_cast<long>(clean_len(text)));
}

void append_int(std::string& out, long value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void append_left_aligned(std::string& out, long value, int width) {
    const std::size_t before = out.size();
    append_int(out, value);
    append_spaces(out, width - static_cast<long>(out.size() - before));
}

void append_mm_ss(std::string& out, long seconds) {
    // Minutes don't roll over into hours: 3725 seconds gives 62:05.
    const long minutes = seconds / 60;
    const long secs = seconds % 60;
    if (minutes < 10) out += '0';
    append_int(out, minutes);
    out += ':';
    if (secs < 10) out += '0';
    append_int(out, secs);
}
