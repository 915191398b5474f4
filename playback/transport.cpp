#include <algorithm>
#include <utility>

#include "app/player.h"

namespace {
// The real length replaces the size estimate, and is taken again at every
// load: a file still being copied last time has arrived. A probed length is
// exact where the layer's may be a guess (a VBR mp3 without a header frame),
// so it stands.
void take_reported_length(Track& track, const AudioLayer& audio) {
    if (const auto length = audio.duration(); !track.length_probed && length && *length > 0 && *length < 1e9)
        track.duration = whole_seconds(*length);
}
}  // namespace

void TUIPlayer::init_audio_engine() {
    // Without a device every later call fails on its own.
    try_audio([](AudioLayer& a) { a.open(OutputFormat{}); });
}

void TUIPlayer::load_track() {
    if (tracks.empty()) return;
    Track& track = tracks[static_cast<std::size_t>(current_track_idx)];
    track_elapsed = 0.0;
    track_loaded = false;
    track_settled = false;
    queued_seek.reset();  // meant for the track before
    clock_jumped = false;  // a new track is announced as such, not as a seek
    stop_capture();  // drops pcm_data, clears real_fft_enabled and ends the previous decoder

    if (!track.path.empty()) {
        try_audio([](AudioLayer& a) { a.halt(); });
        track_loaded = AudioCalls::done == try_audio([&](AudioLayer& a) {
            a.load(track.path);
            take_reported_length(track, a);
            a.set_volume(effective_volume());
            if (is_playing) a.play();
        });
    }
    // The sound starts before the capture on purpose: the next tick's step
    // then covers the capture's start-up too, keeping the bars in step with it.
    if (track_loaded && ANALYSIS_AVAILABLE) capture_samples();
}

void TUIPlayer::settle_load() {
    LoadState state = LoadState::settled;
    if (try_audio([&](AudioLayer& a) { state = a.poll(); }) != AudioCalls::done || !track_loaded) return;
    if (state == LoadState::failed) {
        // As if the load itself had failed; while playing, the tick moves on.
        track_loaded = false;
        track_settled = false;
        stop_capture();
    } else if (state == LoadState::settled && !track_settled) {
        track_settled = true;
        skip_round_start.reset();
        try_audio([&](AudioLayer& a) { take_reported_length(tracks[static_cast<std::size_t>(current_track_idx)], a); });
    }
}

void TUIPlayer::skip_unplayable_track() {
    if (tracks.empty()) return;
    if (!skip_round_start) {
        skip_round_start = current_track_idx;
        skip_round_tried = 0;
    }
    ++skip_round_tried;
    if (skip_round_tried < static_cast<int>(tracks.size())) {
        next_track();
        return;
    }
    // Every track has failed since the last one that played: stop where the
    // run began instead of going round for ever; Space tries again.
    is_playing = false;
    current_track_idx = *skip_round_start;
    skip_round_start.reset();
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
    const AudioCalls toggled = try_audio([&](AudioLayer& a) {
        if (!is_playing)
            a.pause();
        else if (a.busy())
            a.resume();
        else
            a.play();
    });
    if (toggled == AudioCalls::failed) is_playing = false;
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
    clock_jumped = true;
}

bool TUIPlayer::can_seek() const { return track_loaded && AUDIO_AVAILABLE && audio && audio->can_seek(); }

void TUIPlayer::seek_to(double seconds) {
    if (tracks.empty() || !track_loaded) return;
    if (!(seconds > 0)) seconds = 0.0;  // NaN too
    if (seconds >= tracks[static_cast<std::size_t>(current_track_idx)].duration) {
        next_track();  // as at the track's end
        return;
    }
    // The clock follows only a sound that moved.
    if (try_audio([&](AudioLayer& a) { a.seek(seconds); }) != AudioCalls::done) return;
    track_elapsed = seconds;
    clock_jumped = true;
    if (ANALYSIS_AVAILABLE) restart_capture_at(seconds);
}

void TUIPlayer::run_queued_seek() {
    if (const std::optional<double> target = std::exchange(queued_seek, std::nullopt)) seek_to(*target);
}

void TUIPlayer::shutdown_audio() {
    // A failed halt skips the close.
    try_audio([](AudioLayer& a) {
        a.halt();
        a.close();
    });
}

void TUIPlayer::advance_transport(double dt) {
    settle_load();
    if (is_playing && !tracks.empty() && !track_loaded) {
        // Nothing would sound: on at once rather than silence under [PLAYING].
        skip_unplayable_track();
    } else if (is_playing && !tracks.empty()) {
        track_elapsed += dt;
        // A track ends with its sound; the clock only decides when the
        // stream can't be asked.
        bool ended = track_elapsed >= tracks[static_cast<std::size_t>(current_track_idx)].duration;
        try_audio([&](AudioLayer& a) { ended = !a.busy(); });
        if (ended) next_track();
    } else {
        skip_round_start.reset();
    }
}
