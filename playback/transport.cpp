#include <algorithm>

#include "app/player.h"

void TUIPlayer::init_audio_engine() {
    // Without a device every later call fails on its own.
    try_audio([](AudioLayer& a) { a.open(OutputFormat{}); });
}

void TUIPlayer::load_track() {
    if (tracks.empty()) return;
    Track& track = tracks[static_cast<std::size_t>(current_track_idx)];
    track_elapsed = 0.0;
    track_loaded = false;
    stop_capture();  // drops pcm_data, clears real_fft_enabled and ends the previous decoder

    if (!track.path.empty()) {
        try_audio([](AudioLayer& a) { a.halt(); });
        track_loaded = try_audio([&](AudioLayer& a) {
            a.load(track.path);
            // The real length replaces the size estimate, and is taken again
            // at every load: a file still being copied last time has arrived.
            // A probed length is exact where the layer's may be a guess (a
            // VBR mp3 without a header frame), so it stands.
            if (const auto length = a.duration(); !track.length_probed && length && *length > 0 && *length < 1e9)
                track.duration = whole_seconds(*length);
            a.set_volume(effective_volume());
            if (is_playing) a.play();
        });
    }
    // The sound starts before the capture on purpose: the next tick's step
    // then covers the capture's start-up too, keeping the bars in step with it.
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
    const bool went_through = try_audio([&](AudioLayer& a) {
        if (!is_playing)
            a.pause();
        else if (a.busy())
            a.resume();
        else
            a.play();
    });
    if (!went_through && AUDIO_AVAILABLE && audio) is_playing = false;
}

void TUIPlayer::set_volume(int value) {
    volume = std::clamp(value, 0, 100);
    if (track_loaded) try_audio([&](AudioLayer& a) { a.set_volume(effective_volume()); });
}

void TUIPlayer::toggle_mute() {
    is_muted = !is_muted;
    if (track_loaded) try_audio([&](AudioLayer& a) { a.set_volume(effective_volume()); });
}

void TUIPlayer::stop_track() {
    if (tracks.empty()) return;
    is_playing = false;
    load_track();  // the load halts the stream and leaves it at its start
}

void TUIPlayer::shutdown_audio() {
    // A failed halt skips the close.
    try_audio([](AudioLayer& a) {
        a.halt();
        a.close();
    });
}
