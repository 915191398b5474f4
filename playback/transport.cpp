#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "app/player.h"

void TUIPlayer::init_audio_engine() {
    // Without a device every later call fails on its own.
    try_audio([](AudioLayer& a) { a.open(PcmFormat{}); });
}

// A load and a seek both end here: the analysis decoder follows the sound
// from where the clock is, at once when the sound is there, else once it
// comes up (see settle_load), so a decoder starting up for the sound never
// shares the CPU with the analysis's.
void TUIPlayer::sound_starting(LoadState state) {
    load_state = state;
    if (state == LoadState::sounding) sound_came_up();
}

void TUIPlayer::sound_came_up() {
    load_state = LoadState::sounding;
    play_awaits_sound = false;
    skip_round_start.reset();
    // The layer's length, now that it knows it: a file still being copied at
    // the last load has arrived.
    if (const auto length = audio ? audio->duration() : std::nullopt)
        tracks[static_cast<std::size_t>(current_track_idx)].reported_length = length;
    if (ANALYSIS_AVAILABLE) start_analysis_decoder(track_elapsed);
    if (!queued_track) queue_next_track(current_track_idx);
}

void TUIPlayer::queue_next_track(int after) {
    const int count = static_cast<int>(tracks.size());
    const int index = (after + 1) % count;
    // Round to the current track past every other one that failed: nothing to follow it.
    if (queued_track && index == current_track_idx) {
        queued_track.reset();
        return;
    }
    queued_track = index;
    try_audio([&](AudioLayer& a) { a.queue_next(tracks[static_cast<std::size_t>(index)].path); });
}

void TUIPlayer::follow_next_track() {
    if (!queued_track) return;
    NextState next = NextState::none;
    try_audio([&](AudioLayer& a) { next = a.poll_next(); });
    if (next == NextState::failed) {
        queue_next_track(*queued_track);  // passed over, as the advance would
    } else if (next == NextState::started) {
        // The advance, with no load: the sound is there already.
        current_track_idx = *std::exchange(queued_track, std::nullopt);
        travel = 1;
        track_elapsed = 0.0;
        queued_seek.reset();
        clock_jumped = false;
        is_stopped = false;
        drop_analysis();
        sound_came_up();
    }
}

void TUIPlayer::load_track() {
    if (tracks.empty()) return;
    const Track& track = tracks[static_cast<std::size_t>(current_track_idx)];
    track_elapsed = 0.0;
    queued_seek.reset();   // meant for the track before
    clock_jumped = false;  // a new track is announced as such, not as a seek
    is_stopped = false;
    queued_track.reset();  // the layer's load empties its queue
    play_awaits_sound = false;
    load_state = LoadState::none;
    drop_analysis();

    if (track.path.empty()) return;
    try_audio([](AudioLayer& a) { a.halt(); });
    LoadState state = LoadState::none;
    const AudioCalls loaded = try_audio([&](AudioLayer& a) {
        state = a.load(track.path);
        a.set_volume(effective_volume());
        if (is_playing) a.play();
    });
    if (loaded == AudioCalls::done) sound_starting(state);
    if (loaded == AudioCalls::failed) load_state = LoadState::failed;
}

void TUIPlayer::settle_load() {
    // Asked every frame, loaded or not: the poll also lets an idle device rest.
    LoadState state = LoadState::sounding;
    if (try_audio([&](AudioLayer& a) { state = a.poll(); }) != AudioCalls::done || !track_loaded()) return;
    if (state == LoadState::failed || state == LoadState::none) {
        // As if the load itself had failed; while playing, the tick moves on.
        load_state = LoadState::failed;
        drop_analysis();
        // Space on a track whose decoder then failed, a little later than
        // its load: the next one is left stopped, as when the load itself fails.
        if (std::exchange(play_awaits_sound, false) && is_playing) {
            is_playing = false;
            next_track();
        }
    } else if (state == LoadState::sounding && load_state == LoadState::starting) {
        sound_came_up();
    } else if (state == LoadState::starting && load_state == LoadState::sounding) {
        // The device went away: nothing is heard until the layer has one
        // again and the track goes on, and then the analysis starts afresh.
        load_state = LoadState::starting;
        drop_analysis();
        queued_track.reset();  // the layer let the queued stream go with its device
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
        // On the way the user was going: after P, back past what can't play.
        step_track(travel);
        return;
    }
    // Every track has failed since the last one that played: stop where the
    // run began instead of going round for ever; Space tries again.
    is_playing = false;
    current_track_idx = *skip_round_start;
    skip_round_start.reset();
}

void TUIPlayer::next_track() {
    travel = 1;
    step_track(1);
}

void TUIPlayer::prev_track() {
    travel = -1;
    step_track(-1);
}

void TUIPlayer::step_track(int steps) {
    if (tracks.empty()) return;
    const int count = static_cast<int>(tracks.size());
    current_track_idx = ((current_track_idx + steps % count) % count + count) % count;
    load_track();
}

void TUIPlayer::toggle_play() {
    if (tracks.empty()) return;
    if (!track_loaded()) {
        load_track();
        if (!track_loaded()) {
            next_track();
            return;
        }
    }
    is_playing = !is_playing;
    is_stopped = false;
    play_awaits_sound = is_playing && load_state == LoadState::starting;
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
    if (track_loaded()) try_audio([&](AudioLayer& a) { a.set_volume(effective_volume()); });
}

void TUIPlayer::toggle_mute() {
    is_muted = !is_muted;
    if (track_loaded()) try_audio([&](AudioLayer& a) { a.set_volume(effective_volume()); });
}

void TUIPlayer::stop_track() {
    if (tracks.empty()) return;
    is_playing = false;
    load_track();  // the load halts the stream and leaves it at its start
    clock_jumped = true;
    is_stopped = true;
}

bool TUIPlayer::can_seek() const { return track_loaded() && AUDIO_AVAILABLE && audio && audio->can_seek(); }

void TUIPlayer::seek_to(double seconds) {
    if (tracks.empty() || !track_loaded()) return;
    if (!(seconds > 0)) seconds = 0.0;  // NaN too
    if (seconds >= track_length(tracks[static_cast<std::size_t>(current_track_idx)])) {
        next_track();  // as at the track's end
        return;
    }
    // The clock follows only a sound that moved.
    LoadState state = LoadState::sounding;
    if (try_audio([&](AudioLayer& a) { state = a.seek(seconds); }) != AudioCalls::done) return;
    track_elapsed = seconds;
    clock_jumped = true;
    is_stopped = false;  // paused where it was moved to
    // The samples before the seek stay until the new decoder's first ones
    // replace them, so the badge does not flicker.
    end_analysis_decoder();
    sound_starting(state);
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
    if (track_loaded()) follow_next_track();
    if (is_playing && !tracks.empty() && !track_loaded()) {
        // Nothing would sound: on at once rather than silence under [PLAYING].
        skip_unplayable_track();
    } else if (is_playing && !tracks.empty()) {
        follow_sound(dt);
        // A track ends with its sound; the clock only decides when the
        // stream can't be asked.
        bool ended = track_elapsed >= track_length(tracks[static_cast<std::size_t>(current_track_idx)]);
        try_audio([&](AudioLayer& a) { ended = !a.busy(); });
        if (ended) next_track();
    } else {
        skip_round_start.reset();
        // Paused, what was sent still plays out for the server's delay.
        if (!tracks.empty() && track_loaded()) follow_sound(0.0);
    }
}

void TUIPlayer::follow_sound(double dt) {
    // What the listener hears, where the layer can tell: a clock of our own
    // would run on through a stalled or suspended device, and a gap under
    // load would leave it ahead for good.
    double at = track_elapsed + dt;
    try_audio([&](AudioLayer& a) {
        if (const std::optional<double> heard = a.position(); heard && std::isfinite(*heard)) at = *heard;
    });
    const double length = track_length(tracks[static_cast<std::size_t>(current_track_idx)]);
    track_elapsed = std::clamp(at, 0.0, std::max(0.0, static_cast<double>(length)));
}
