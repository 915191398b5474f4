#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "app/player.h"

void TUIPlayer::start_analysis_decoder(double from_seconds) {
    end_analysis_decoder();
    // ffmpeg needs a few frames to its first sample; the badge turns in the
    // frame whose pump finds it.
    analysis_decoder = AnalysisDecoder::start(tracks[static_cast<std::size_t>(current_track_idx)].path, from_seconds);
}

void TUIPlayer::pump_analysis_decoder() {
    if (!analysis_decoder) return;
    // Clamped so that a clock set far forward still converts.
    const double position = std::clamp(std::trunc(track_elapsed * SAMPLE_RATE), 0.0, 1e15);
    try {
        analysis_decoder->pump(pcm_data, static_cast<std::size_t>(position));
    } catch (const std::bad_alloc&) {
        // Without room for the window the track just goes without the analysis.
        drop_analysis();
        return;
    }
    follow_samples();
    if (analysis_decoder->finished()) analysis_decoder.reset();
}

void TUIPlayer::drop_analysis() {
    end_analysis_decoder();
    pcm_data.reset();
    follow_samples();
}

void TUIPlayer::follow_samples() { real_fft_enabled = pcm_data.has_value(); }

void TUIPlayer::end_analysis_decoder() {
    if (!analysis_decoder) return;
    // Its group is killed now; waiting for it to die would hold up the frame.
    analysis_decoder->end();
    analysis_decoder.reset();
}
