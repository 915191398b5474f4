/*
 * Runs one tick of the player: it measures the time since the last tick, advances the transport,
 * pumps the analysis decoder, then lets one of three branches drive the visuals.
 */
#include <algorithm>
#include <cmath>

#include "app/player.h"

void TUIPlayer::push_wave_level(double level) {
    // Drops the oldest level at the front, so the history keeps its length; it must not be empty.
    std::shift_left(wave_history.begin(), wave_history.end(), 1);
    wave_history.back() = level;
}

void TUIPlayer::update_state() {
    const double current_time = clock();
    const double dt = current_time - last_update_time;
    last_update_time = current_time;

    frame_count += 1;
    if (current_time - fps_timer >= 1.0) {
        current_fps = frame_count;
        frame_count = 0;
        fps_timer = current_time;
    }

    advance_transport(dt);

    pump_analysis_decoder();
    const double effective_vol = effective_volume();
    if (real_fft_enabled && is_playing && pcm_data && effective_vol > 0)
        analyze_audio_frame(effective_vol);
    else if (!is_playing)
        decay_visuals();
    else
        simulate_waves(wall_clock());
}

void TUIPlayer::decay_visuals() {
    push_wave_level(HEIGHT_FLOOR);
    decay_heights(eq_heights);
}

void TUIPlayer::simulate_waves(double t) {
    idle_wave_heights(eq_heights, t);
    push_wave_level(HEIGHT_FLOOR);
}
