// Seeking: where the transport's seek_to lands and what it asks of the audio
// layer, and the bus's rules for Seek and SetPosition.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/mpris_rules.h"
#include "library/cover_art.h"
#include "support/player_rig.h"

namespace {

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
        if (c.playing) r.p().toggle_play();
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
    for (int i = 1; i <= 100; ++i) r.p().queue_seek(i * 0.5);
    r.p().run_queued_seek();
    EXPECT_EQ(r.audio->calls, std::vector<std::string>{"seek 50.00"});
    EXPECT_TRUE(r.p().clock_jumped);

    r.p().queue_seek(20);
    r.p().next_track();
    EXPECT_FALSE(r.p().clock_jumped) << "a track change is no seek";
    r.audio->calls.clear();
    r.p().run_queued_seek();
    EXPECT_TRUE(r.audio->calls.empty()) << "a seek asked for the track before";
    EXPECT_EQ(r.p().track_elapsed, 0.0);
}

TEST(BusSeekRules, SeekOffsetsNeverOverflowOrGoBelowZero) {
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    struct Case {
        double from;
        std::int64_t offset_us;
        double to;
    } const cases[] = {
        {10, 5'000'000, 15}, {10, -5'000'000, 5}, {10, -20'000'000, 0}, {0, 0, 0},
        {10, MIN, 0},        {10, 1, 10.000001},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(seek_target(c.from, c.offset_us), c.to) << c.offset_us;
    EXPECT_GT(seek_target(10, MAX), 9e12) << "past any end, for the seek to move on";

    EXPECT_EQ(position_us(15.25), 15'250'000);
    EXPECT_EQ(position_us(-1e30), MIN);
    EXPECT_EQ(position_us(1e30), MAX);
}

TEST(BusSeekRules, SetPositionOnlyForTheCurrentTrackWithinItsLength) {
    const std::string current = "/org/orvane/track/3";
    struct Case {
        const char* name;
        std::string id;
        std::int64_t us;
        std::optional<double> to;
    } const cases[] = {
        {"inside", current, 12'500'000, 12.5},
        {"the start", current, 0, 0.0},
        {"exactly the length", current, 100'000'000, 100.0},
        {"past the length", current, 100'000'001, std::nullopt},
        {"negative", current, -1, std::nullopt},
        {"the smallest int64", current, std::numeric_limits<std::int64_t>::min(), std::nullopt},
        {"the largest int64", current, std::numeric_limits<std::int64_t>::max(), std::nullopt},
        {"a stale track", "/org/orvane/track/2", 5'000'000, std::nullopt},
        {"a longer id with the same start", "/org/orvane/track/30", 5'000'000, std::nullopt},
        {"the interface's no-track id", "/org/mpris/MediaPlayer2/TrackList/NoTrack", 5'000'000, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(set_position_target(c.id, current, c.us, 100), c.to) << c.name;
}

TEST(CoverArt, NamesRankInTheirOrderInAnyCase) {
    struct Case {
        const char* name;
        std::optional<int> rank;
    } const cases[] = {
        {"cover.jpg", 0},    {"Cover.JPG", 0},       {"COVER.jpeg", 1},  {"cover.png", 2},
        {"folder.jpg", 3},   {"Front.PNG", 8},       {"album.jpeg", 10}, {"AlbumArt.png", 14},
        {"cover.gif", {}},   {"cover", {}},          {"my cover.jpg", {}}, {"cover.jpg.mp3", {}},
        {"albumart.jpg.png", {}}, {".jpg", {}},      {"covers.jpg", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(cover_rank(c.name), c.rank) << c.name;
}

}  // namespace
