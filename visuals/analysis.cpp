#include <cmath>

#include "app/player.h"

void TUIPlayer::setup_fft_frequency_bands() {
    if (!ANALYSIS_AVAILABLE) return;
    bar_bins = compute_bar_bins(num_bars);
    if (!analyzer) analyzer = std::make_unique<SpectrumAnalyzer>();
}

void TUIPlayer::analyze_audio_frame(double effective_vol) {
    if (!pcm_data || !analyzer || bar_bins.empty()) {
        decay_visuals();
        return;
    }
    // The window must end before the last sample delivered so far; where the
    // decoder has not delivered it yet, or the clock stepped back past the
    // kept history, the bars decay as they do past the end of a track.
    const double sample_idx = std::trunc(track_elapsed * SAMPLE_RATE);
    if (sample_idx < static_cast<double>(pcm_data->begin_index()) ||
        sample_idx + FFT_SIZE >= static_cast<double>(pcm_data->end_index())) {
        decay_visuals();
        return;
    }
    const std::span<const float> chunk = pcm_data->range(static_cast<std::size_t>(sample_idx), FFT_SIZE);
    push_wave_level(window_level(chunk));
    analyzer->step(chunk, bar_bins, effective_vol, eq_heights);
}
