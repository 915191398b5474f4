/*
 * Replaces the shared frame with one unboxed sentence giving the needed and the current terminal
 * size, with no newline at its end.
 */
#include "app/player.h"
#include "render/style.h"

const std::string& TUIPlayer::draw_size_notice() const {
    frame.clear();
    frame += "Orvane needs a terminal of at least ";
    append_int(frame, MIN_TERMINAL_COLUMNS);
    frame += " x ";
    append_int(frame, MIN_TERMINAL_ROWS);
    frame += ". This one is ";
    append_int(frame, terminal_cols);
    frame += " x ";
    append_int(frame, terminal_rows);
    frame += '.';
    return frame;
}
