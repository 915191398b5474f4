/*
 * Composes the dashboard as one string of styled text: a title line, two bands of nine rows in two
 * columns, and the key help. draw_player_screen refills the member string frame on each call, with
 * left_row and right_row as scratch for one line at a time. The row writers append only their own
 * content, and append_columns pads and boxes it, so a writer that appends nothing still gives a
 * blank cell. The metadata panel indexes tracks unchecked, so this screen needs a non-empty list
 * and a valid current_track_idx.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "app/player.h"
#include "render/rows.h"
#include "render/style.h"
#include "system/display_text.h"

namespace {
constexpr std::string_view COMMAND_TEXT =
    " [Space] Play/Pause | [N/P] Next/Prev | [W/S] Vol Up/Dn | [M] Mute | [Q] Exit";
constexpr std::string_view AUDIO_LIBRARY = "SDL2_mixer";
// Rows 2 to 8 of the nine-row band, below the heading and the rule.
constexpr int PLAYLIST_WINDOW = 7;
constexpr std::size_t PLAYLIST_TITLE_COLUMNS = 29;
constexpr std::size_t METADATA_COLUMNS = 32;
constexpr int PROGRESS_CELLS = 24;
constexpr int VOLUME_CELLS = 12;

void append_rule(std::string& out) {
    out += "  ";
    out += COLOR_BORDER;
    append_repeat(out, "─", 40);
    out += RESET;
}
}  // namespace

void TUIPlayer::append_playlist_row(std::string& out, int r) const {
    if (r == 0) {
        out += "  ";
        out += BOLD;
        out += COLOR_TEXT;
        out += "PLAYLIST MEDIA QUEUE";
        out += RESET;
        return;
    }
    if (r == 1) {
        append_rule(out);
        return;
    }
    const int count = static_cast<int>(tracks.size());
    // Keeps three tracks above the current one, except near the ends. Of 20 tracks, current 10
    // starts the window at 7 and current 19 at 13 (not 16), so the last seven stay in view; a list
    // shorter than the window starts at 0.
    const int start_idx = std::max(0, std::min(current_track_idx - 3, count - PLAYLIST_WINDOW));
    const int k = start_idx + (r - 2);
    // Past the end of a short list the cell stays empty.
    if (k >= count) return;
    const Track& track = tracks[static_cast<std::size_t>(k)];
    const bool current = k == current_track_idx;
    out += "  ";
    if (current) {
        out += COLOR_ACCENT;
        out += "▶";
        out += RESET;
    } else {
        out += ' ';
    }
    out += ' ';
    append_left_aligned(out, k + 1, 2);
    out += ' ';
    out += current ? COLOR_TEXT : COLOR_DIM;
    const std::size_t shown = append_display(out, track.title, PLAYLIST_TITLE_COLUMNS);
    out += RESET;
    // Brings the times into one column whatever the title's width. The subtraction is unsigned, so
    // it relies on append_display returning no more than the limit it was given.
    append_spaces(out, static_cast<long>(PLAYLIST_TITLE_COLUMNS - shown));
    out += ' ';
    out += COLOR_DIM;
    append_mm_ss(out, track_length(track));
    out += RESET;
}

namespace {
// The metadata panel, one writer per row, top to bottom.
using MetadataRow = void (*)(std::string& out, const TUIPlayer& p, const Track& track);

void metadata_heading(std::string& out, const TUIPlayer&, const Track&) {
    out += "  ";
    out += BOLD;
    out += COLOR_TEXT;
    out += "NOW PLAYING METADATA";
    out += RESET;
}

void metadata_rule(std::string& out, const TUIPlayer&, const Track&) { append_rule(out); }

void metadata_title(std::string& out, const TUIPlayer&, const Track& track) {
    out += "  Track  : ";
    out += COLOR_TEXT;
    append_display(out, track.title, METADATA_COLUMNS);
    out += RESET;
}

void metadata_folder(std::string& out, const TUIPlayer&, const Track& track) {
    out += "  Folder : ";
    out += COLOR_DIM;
    append_display(out, track.artist, METADATA_COLUMNS);
    out += RESET;
}

void metadata_time(std::string& out, const TUIPlayer& p, const Track& track) {
    out += "  Time   : ";
    out += COLOR_TEXT;
    // A clock set back can make the elapsed time negative; show it as zero.
    append_mm_ss(out, std::max(0L, static_cast<long>(std::trunc(p.track_elapsed))));
    out += " / ";
    append_mm_ss(out, track_length(track));
    out += RESET;
}

void metadata_progress(std::string& out, const TUIPlayer& p, const Track& track) {
    // The 1 keeps a zero length from dividing by zero, and the clamp holds the bar within its
    // cells: 50 s of 200 s gives 0.25, so 6 of 24 cells.
    const double pct = std::clamp(p.track_elapsed / std::max(1, track_length(track)), 0.0, 1.0);
    const int fill = static_cast<int>(std::trunc(pct * PROGRESS_CELLS));
    out += "  Stream : [";
    out += COLOR_ACCENT;
    append_repeat(out, "█", fill);
    out += COLOR_BORDER;
    append_repeat(out, "░", PROGRESS_CELLS - fill);
    out += RESET;
    out += ']';
}

void metadata_volume(std::string& out, const TUIPlayer& p, const Track&) {
    out += "  Volume : ";
    if (p.is_muted) {
        out += COLOR_DIM;
        out += "MUTED";
        out += RESET;
        return;
    }
    // Truncated, so a low volume can show an empty bar beside a non-zero figure: 5 gives 0.6 of a
    // cell, drawn as none, while 50 fills 6 of 12.
    const int fill = static_cast<int>(std::trunc((p.volume / 100.0) * VOLUME_CELLS));
    out += COLOR_ACCENT;
    append_repeat(out, "█", fill);
    append_repeat(out, "░", VOLUME_CELLS - fill);
    out += RESET;
    out += ' ';
    append_int(out, p.volume);
    out += '%';
}

void metadata_engine(std::string& out, const TUIPlayer&, const Track&) {
    out += "  Engine : ";
    out += COLOR_DIM;
    out += "44.1kHz Stereo PCM via ";
    out += AUDIO_LIBRARY;
    out += RESET;
}

void metadata_blank(std::string&, const TUIPlayer&, const Track&) {}

// Indexed by row, so the order here is the order on screen. The size must match the nine rows
// draw_player_screen asks for: with an entry fewer and the 9 kept, the last slot would be a null
// pointer that row 8 calls.
constexpr std::array<MetadataRow, 9> METADATA_ROWS = {
    metadata_heading, metadata_rule,   metadata_title,  metadata_folder, metadata_time,
    metadata_progress, metadata_volume, metadata_engine, metadata_blank,
};
}  // namespace

// Requires r from 0 to 8; neither index is checked. The track is looked up even for rows that
// ignore it.
void TUIPlayer::append_metadata_row(std::string& out, int r) const {
    METADATA_ROWS[static_cast<std::size_t>(r)](out, *this, tracks[static_cast<std::size_t>(current_track_idx)]);
}

std::string TUIPlayer::format_row(std::string_view left_text, std::string_view right_text) const {
    std::string out;
    append_columns(out, left_text, right_text);
    return out;
}

// The returned reference is to the member itself, so its text lasts only until the next draw.
const std::string& TUIPlayer::draw_player_screen() const {
    frame.clear();
    append_column_border_line(frame, "╭", "┬", "╮");

    left_row.clear();
    left_row += " ♫  ";
    left_row += BOLD;
    left_row += COLOR_TEXT;
    left_row += "Orvane Pure Audio Engine";
    left_row += RESET;
    left_row += ' ';
    // Mute wins over the play state: a muted track shows [MUTED] whether it plays or is paused.
    if (is_muted) {
        left_row += COLOR_DIM;
        left_row += "[MUTED]";
    } else if (is_playing) {
        left_row += COLOR_GREEN;
        left_row += "[PLAYING]";
    } else {
        left_row += COLOR_ORANGE;
        left_row += "[PAUSED]";
    }
    left_row += RESET;

    right_row.clear();
    right_row += ' ';
    if (real_fft_enabled) {
        right_row += COLOR_GREEN;
        right_row += "FFT-ACTIVE";
    } else {
        right_row += COLOR_ORANGE;
        right_row += "TRIG-SIM";
    }
    right_row += RESET;
    right_row += "  ";
    right_row += COLOR_DIM;
    right_row += "FPS:";
    append_left_aligned(right_row, current_fps, 2);
    right_row += RESET;
    append_columns(frame, left_row, right_row);

    append_column_border_line(frame, "├", "┼", "┤");
    for (int r = 0; r < 9; ++r) {
        left_row.clear();
        right_row.clear();
        append_spectrum_row(left_row, r);
        append_playlist_row(right_row, r);
        append_columns(frame, left_row, right_row);
    }
    append_column_border_line(frame, "├", "┼", "┤");
    for (int r = 0; r < 9; ++r) {
        left_row.clear();
        right_row.clear();
        append_waveline_row(left_row, r);
        append_metadata_row(right_row, r);
        append_columns(frame, left_row, right_row);
    }

    append_border_line(frame, "├", "┤");
    append_boxed(frame, COMMAND_TEXT, COLOR_DIM);
    append_column_border_line(frame, "╰", "┴", "╯");
    return frame;
}
