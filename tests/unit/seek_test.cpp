// Seeking: where the transport's seek_to lands and what it asks of the audio
// layer.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/player_rig.h"

namespace {

// One row of the seek table. calls is the whole log of the audio layer for that seek, in order, so
// one extra call fails the row as surely as a missing one.
struct SeekCase {
    const char* name;
    bool playing;
    double to;
    double elapsed;  // afterwards
    int track;       // afterwards
    std::vector<std::string> calls;
};

TEST(SeekTo, ClampsAndMovesOnPastTheEnd) {
    const std::vector<SeekCase> cases = {
        {"inside, playing", true, 42.5, 42.5, 0, {"seek 42.50"}},
        {"inside, paused", false, 42.5, 42.5, 0, {"seek 42.50"}},
        {"below 0 goes to 0", true, -7, 0.0, 0, {"seek 0.00"}},
        {"not a number goes to 0", true, std::numeric_limits<double>::quiet_NaN(), 0.0, 0, {"seek 0.00"}},
        {"just short of the end", true, 99.9, 99.9, 0, {"seek 99.90"}},
        // At or past the length it is the automatic advance: the next track from its start.
        {"at the end", true, 100, 0.0, 1, {"halt", "load /music/b.mp3", "set_volume 0.70", "play"}},
        {"far past the end, paused", false, 1e300, 0.0, 1, {"halt", "load /music/b.mp3", "set_volume 0.70"}},
    };
    for (const SeekCase& c : cases) {
        Rig r;
        r.p().load_track();
        // load_track alone leaves the player paused, so the toggle is what makes a row a playing
        // one.
        if (c.playing) r.p().toggle_play();
        // Ten is neither 0 nor a target in the table, so a clock that the seek left alone would
        // show.
        r.p().track_elapsed = 10;
        r.audio->calls.clear();
        r.p().seek_to(c.to);
        EXPECT_DOUBLE_EQ(r.p().track_elapsed, c.elapsed) << c.name;
        EXPECT_EQ(r.p().current_track_idx, c.track) << c.name;
        EXPECT_EQ(r.p().is_playing, c.playing) << c.name << ": a seek never plays or pauses";
        EXPECT_EQ(r.audio->calls, c.calls) << c.name;
    }
}

TEST(SeekTo, DoesNothingWithoutALoadedTrackOrWhereTheLayerCantSeek) {
    {
        Rig r;  // nothing loaded yet
        r.p().seek_to(30);
        EXPECT_TRUE(r.audio->calls.empty());
        EXPECT_EQ(r.p().track_elapsed, 0.0);
    }
    {
        Rig r;
        r.audio->unplayable.insert("/music/a.mp3");
        r.p().load_track();
        // Drops what the failed load logged, so that the check below sees the seek's calls alone.
        r.audio->calls.clear();
        r.p().seek_to(30);
        EXPECT_TRUE(r.audio->calls.empty());
    }
    {
        // The layer refuses: the sound did not move, so neither does the clock.
        Rig r;
        r.start_playing();
        r.audio->seekable = false;
        r.p().track_elapsed = 10;
        EXPECT_FALSE(r.p().can_seek());
        r.p().seek_to(30);
        EXPECT_EQ(r.p().track_elapsed, 10.0);
        EXPECT_FALSE(r.p().clock_jumped);
    }
}

TEST(SeekTo, AQueuedBurstCostsOneSeekAndATrackChangeDropsIt) {
    Rig r;
    r.start_playing();
    // Each queued position replaces the one before: of 0.5, 1.0 and so on up to 50.0 the layer
    // gets the last, once run_queued_seek is called. The log is compared without a clear, which
    // relies on start_playing leaving it empty.
    for (int i = 1; i <= 100; ++i) r.p().queue_seek(i * 0.5);
    r.p().run_queued_seek();
    EXPECT_EQ(r.audio->calls, std::vector<std::string>{"seek 50.00"});
    EXPECT_TRUE(r.p().clock_jumped);

    r.p().queue_seek(20);
    // clock_jumped is still set from the seek to 50, so next_track has to clear it as well as drop
    // the queued 20, which would otherwise move the new track's clock.
    r.p().next_track();
    EXPECT_FALSE(r.p().clock_jumped) << "a track change is no seek";
    r.audio->calls.clear();
    r.p().run_queued_seek();
    EXPECT_TRUE(r.audio->calls.empty()) << "a seek asked for the track before";
    EXPECT_EQ(r.p().track_elapsed, 0.0);
}

}  // namespace
