/*
 * Fills the same frame string as the other screens with a boxed notice that no tracks were found,
 * naming the folder to fill. left_row holds each styled line until append_boxed has copied it.
 */
#include "app/player.h"
#include "render/rows.h"
#include "render/style.h"
#include "system/display_text.h"

const std::string& TUIPlayer::draw_no_tracks_screen() const {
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
    // The path goes through append_display, as track titles do, instead of being appended raw.
    append_display(left_row, music_dir);
    left_row += RESET;
    append_boxed(frame, left_row);

    append_boxed(frame, "");
    append_boxed(frame, "  The player is scanning this folder automatically now...");
    append_border_line(frame, "╰", "╯");
    return frame;
}
