#include "app/player.h"
#include "render/style.h"

namespace {
void append_border_line(std::string& out, std::string_view left, std::string_view right) {
    out += COLOR_BORDER;
    out += left;
    append_repeat(out, "─", INNER_WIDTH);
    out += right;
    out += RESET;
    out += '\n';
}

void append_boxed(std::string& out, std::string_view text) {
    out += BORDER_BAR;
    append_padded(out, text, INNER_WIDTH);
    out += BORDER_BAR;
    out += '\n';
}
}  // namespace

void TUIPlayer::append_row(std::string& out, std::string_view left_text, std::string_view right_text) const {
    out += BORDER_BAR;
    append_padded(out, left_text, LEFT_WIDTH);
    out += BORDER_BAR;
    append_padded(out, right_text, RIGHT_WIDTH);
    out += BORDER_BAR;
    out += '\n';
}

std::string TUIPlayer::format_row(std::string_view left_text, std::string_view right_text) const {
    std::string out;
    append_row(out, left_text, right_text);
    return out;
}

const std::string& TUIPlayer::draw_no_tracks_screen() {
    frame.clear();
    append_border_line(frame, "╭", "╮");

    left_row.clear();
    left_row += "  ";
    left_row += BOLD;
    left_row += COLOR_ORANGE;
    left_row += "TUI AUDIO DIRECTORY SCAN EMPTY";
    left_row += RESET;
    append_boxed(frame, left_row);

    append_border_line(frame, "├", "┤");
    append_boxed(frame, "");
    append_boxed(frame, "  Please drop compatible music files (.mp3, .wav, .ogg, .flac) inside:");

    left_row.clear();
    left_row += "  ";
    left_row += BOLD;
    left_row += COLOR_ACCENT;
    append_display(left_row, music_dir);
    left_row += RESET;
    append_boxed(frame, left_row);

    append_boxed(frame, "");
    append_boxed(frame, "  The player is scanning this folder automatically now...");
    append_border_line(frame, "╰", "╯");
    return frame;
}
