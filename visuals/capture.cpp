#include <algorithm>
#include <cmath>
#include <new>

#include "app/player.h"

void TUIPlayer::capture_samples() {
    stop_capture();
    const Track& track = tracks[static_cast<std::size_t>(current_track_idx)];
    capture = DecoderStream::start(track.path);
    // A load may hold its frame back a little so that the frame already
    // shows the analysis.
    if (capture) first_samples_deadline = std::chrono::steady_clock::now() + FIRST_SAMPLES_WAIT;
}

void TUIPlayer::pump_capture() {
    if (!capture) return;
    if (first_samples_deadline) {
        if (!pcm_data) capture->wait_for_output(*first_samples_deadline);
        first_samples_deadline.reset();
    }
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
    capture.reset();
    first_samples_deadline.reset();
    pcm_data.reset();
    real_fft_enabled = false;
}
