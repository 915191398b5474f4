#pragma once

// A player on the scriptable fake audio layer with clocks the test moves
// (the wall clock is the monotonic one plus `wall_offset`):
// no terminal, no analysis, no start-up sequence, and a playlist of tracks
// "a", "b", ... at /music/a.mp3, /music/b.mp3, ...

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/player.h"
#include "support/fake_audio.h"

struct RigSetup {
    double start = 1000.0;  // the clock at construction
    int tracks = 3;
    int duration = 100;     // of every track, in seconds
    bool audio_available = true;
};

struct Rig {
    std::shared_ptr<FakeAudioScript> audio = std::make_shared<FakeAudioScript>();
    double now;
    double wall_offset = 0.0;  // a test sets the wall clock apart to jump it
    std::unique_ptr<TUIPlayer> player;

    explicit Rig(RigSetup setup = {}) : now(setup.start) {
        PlayerOptions o;
        o.caps = Capabilities{true, setup.audio_available, false};
        o.audio = std::make_unique<FakeAudio>(audio);
        o.start_up = false;
        o.clock = [this] { return now; };
        o.wall_clock = [this] { return now + wall_offset; };
        player = std::make_unique<TUIPlayer>(std::move(o));
        player->music_dir = "/music";
        for (int i = 0; i < setup.tracks; ++i) {
            const std::string name(1, static_cast<char>('a' + i));
            player->tracks.push_back({name, "/music/" + name + ".mp3", "Local Library", setup.duration});
        }
    }
    TUIPlayer& p() { return *player; }
    void tick_at(double t) {
        now = t;
        player->update_state();
    }
    // Loads the current track and starts it, then forgets the calls that took.
    void start_playing() {
        player->load_track();
        player->toggle_play();
        ASSERT_TRUE(player->is_playing);
        audio->calls.clear();
    }
};
