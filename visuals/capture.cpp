#include <new>

#include "app/player.h"
#include "app/signals.h"
#include "visuals/decoder.h"

void TUIPlayer::capture_samples() {
    const Track& track = tracks[static_cast<std::size_t>(current_track_idx)];
    try {
        pcm_data = decode_track_samples(track.path, interrupt_flag());
    } catch (const std::bad_alloc&) {
        // A track too long to hold in memory just goes without the analysis.
        pcm_data.reset();
    }
    real_fft_enabled = pcm_data.has_value() && !pcm_data->empty();
    if (!real_fft_enabled) pcm_data.reset();
}
