#pragma once

// Gives a player samples and the band layout by hand, as a finished capture
// would leave them, so a test runs the analysis without a decoder.

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "app/player.h"
#include "visuals/sample_buffer.h"

inline void give_samples(TUIPlayer& player, SampleBuffer samples) {
    if (!player.analyzer) player.analyzer = std::make_unique<SpectrumAnalyzer>();
    player.bar_bins = compute_bar_bins(player.num_bars);
    player.pcm_data = std::move(samples);
    player.real_fft_enabled = true;
}

inline void give_samples(TUIPlayer& player, std::span<const float> samples) {
    SampleBuffer buf;
    std::copy(samples.begin(), samples.end(), buf.extend(samples.size()));
    give_samples(player, std::move(buf));
}
