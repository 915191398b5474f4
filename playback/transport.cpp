#include <algorithm>
#include <cmath>

#include "app/player.h"

void TUIPlayer::init_audio_engine() {
    if (!AUDIO_AVAILABLE || !audio) return;
    try {
        audio->open(OutputFormat{});
    } catch (const AudioError&) {
        // Without a device every later call fails on its own.
    }
}

void TUIPlayer::load_track() {
    if (tracks.empty()) return;
    Track& track = tracks[static_cast<std::size_t>(current_track_idx)];
    track_elapsed = 0.0;
    track_loaded = false;
    stop_capture();  // drops pcm_data, clears real_fft_enabled and ends the previous decoder

    if (AUDIO_AVAILABLE && audio && !track.path.empty()) {
        try {
            audio->halt();
        } catch (const AudioError&) {
        }
        try {
            audio->load(track.path);
            // The real length replaces the size estimate, and is taken again
            // at every load: a file still being copied last time has arrived.
            if (const auto length = audio->duration(); length && *length > 0 && *length < 1e9)
                track.duration = std::max(1, static_cast<int>(std::lround(*length)));
            audio->set_volume(effective_volume());
            track_loaded = true;
            if (is_playing) audio->play();
        } catch (const AudioError&) {
            track_loaded = false;
        }
    }
    if (track_loaded && ANALYSIS_AVAILABLE) capture_samples();
}

void TUIPlayer::next_track() {
    if (tracks.empty()) return;
    current_track_idx = (current_track_idx + 1) % static_cast<int>(tracks.size());
    load_track();
}

void TUIPlayer::prev_track() {
    if (tracks.empty()) return;
    const int count = static_cast<int>(tracks.size());
    current_track_idx = (current_track_idx - 1 + count) % count;
    load_track();
}

void TUIPlayer::toggle_play() {
    if (tracks.empty()) return;
    if (!track_loaded) {
        load_track();
        if (!track_loaded) {
            next_track();
            return;
        }
    }
    is_playing = !is_playing;
    if (AUDIO_AVAILABLE && audio) {
        try {
            if (is_playing) {
                if (audio->busy())
                    audio->resume();
                else
                    audio->play();
            } else {
                audio->pause();
            }
        } catch (const AudioError&) {
            is_playing = false;
        }
    }
}

void TUIPlayer::set_volume(int value) {
    volume = std::clamp(value, 0, 100);
    if (AUDIO_AVAILABLE && audio && track_loaded) {
        try {
            audio->set_volume(effective_volume());
        } catch (const AudioError&) {
        }
    }
}

void TUIPlayer::toggle_mute() {
    is_muted = !is_muted;
    if (AUDIO_AVAILABLE && audio && track_loaded) {
        try {
            audio->set_volume(effective_volume());
        } catch (const AudioError&) {
        }
    }
}

void TUIPlayer::shutdown_audio() {
    if (!AUDIO_AVAILABLE || !audio) return;
    try {
        audio->halt();
        audio->close();
    } catch (const AudioError&) {
    }
}
