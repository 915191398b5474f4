#include <array>
#include <cmath>

#include "app/player.h"
#include "render/style.h"

namespace {
// Index 1 stays blank: a one-eighth sliver reads as noise at the resting height.
constexpr std::array<std::string_view, 9> BLOCKS = {" ", " ", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
constexpr std::string_view SCALE_ROW =
    "   20Hz       100Hz       500Hz       2kHz       8kHz       20kHz       ";
constexpr std::string_view MARGIN = "   ";
// A full bar spans the seven rows above the scale, each cell in eighths.
constexpr int SPECTRUM_ROWS = 7;
constexpr int CELL_EIGHTHS = 8;
// The waveline mirrors a level over four rows each side of its centre line.
constexpr double WAVE_ROWS_EACH_SIDE = 4.0;
}  // namespace

void TUIPlayer::append_spectrum_row(std::string& out, int r) const {
    if (r == 0) {
        out += "  ";
        out += COLOR_DIM;
        out += "33-BAND REAL-TIME SPECTRUM ANALYZER (FFT)";
        out += RESET;
        return;
    }
    if (r == 8) {
        out += SCALE_ROW;
        return;
    }
    const int row_idx = SPECTRUM_ROWS - r;
    out += MARGIN;
    for (int i = 0; i < num_bars; ++i) {
        const double height = eq_heights[static_cast<std::size_t>(i)] * SPECTRUM_ROWS;
        if (height <= row_idx) {
            out += "  ";
            continue;
        }
        out += column_colors[static_cast<std::size_t>(i)];
        if (height >= row_idx + 1)
            out += BLOCKS[CELL_EIGHTHS];
        else
            out += BLOCKS[static_cast<std::size_t>(std::trunc((height - row_idx) * CELL_EIGHTHS))];
        out += RESET;
        out += ' ';
    }
    out += MARGIN;
}

void TUIPlayer::append_waveline_row(std::string& out, int r) const {
    if (r == 0) {
        out += "  ";
        out += COLOR_DIM;
        out += "COMPRESSED WAVELINE (REAL-TIME RMS TRACKER)";
        out += RESET;
        return;
    }
    const int wave_row = r - 1;
    const int threshold = wave_row <= 3 ? 3 - wave_row : wave_row - 4;
    out += MARGIN;
    for (int i = 0; i < num_bars; ++i) {
        if (wave_history[static_cast<std::size_t>(i)] * WAVE_ROWS_EACH_SIDE >= threshold) {
            out += column_colors[static_cast<std::size_t>(i)];
            out += BLOCKS[CELL_EIGHTHS];
            out += RESET;
            out += ' ';
        } else {
            out += "  ";
        }
    }
    out += MARGIN;
}
