#include <algorithm>
#include <cmath>
#include <new>

#include "app/player.h"

void TUIPlayer::capture_samples() {
    stop_capture();
    const Track& track = tracks[static_cast<std::size_t>(current_track_idx)];
    // ffmpeg needs a few frames to its first sample; the badge turns in the
    // frame whose pump finds it.
    capture = AnalysisDecoder::start(track.path);
}

void TUIPlayer::restart_capture_at(double seconds) {
    if (capture) {
        capture->end();
        ending_captures.push_back(std::move(*capture));
        capture.reset();
    }
    capture = AnalysisDecoder::start(tracks[static_cast<std::size_t>(current_track_idx)].path, seconds);
}

void TUIPlayer::pump_capture() {
    std::erase_if(ending_captures, [](AnalysisDecoder& c) { return c.reaped(); });
    if (!capture) return;
    // Clamped so that a clock set far forward still converts.
    const double position = std::clamp(std::trunc(track_elapsed * SAMPLE_RATE), 0.0, 1e15);
    try {
        capture->pump(pcm_data, static_cast<std::size_t>(position));
    } catch (const std::bad_alloc&) {
        // Without room for the window the track just goes without the analysis.
        stop_capture();
        return;
    }
    real_fft_enabled = pcm_data.has_value();
    if (capture->finished()) capture.reset();
}

void TUIPlayer::stop_capture() {
    if (capture) {
        // Its group is killed now; waiting for it to die would hold up the frame.
        capture->end();
        ending_captures.push_back(std::move(*capture));
        capture.reset();
    }
    pcm_data.reset();
    real_fft_enabled = false;
}
