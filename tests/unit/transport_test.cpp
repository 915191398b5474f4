#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/player.h"
#include "support/fake_audio.h"
#include "support/player_rig.h"

namespace {

using Calls = std::vector<std::string>;

std::string load(char name) { return std::string("load /music/") + name + ".mp3"; }
const std::string V70 = "set_volume 0.70";

struct Flags {
    bool is_playing;
    bool track_loaded;
    int current_track_idx;
    int volume = 70;
    bool is_muted = false;
};

// ---------------------------------------------------------------------------
// Failures of single audio calls

struct FailureCase {
    const char* name;
    std::function<void(Rig&)> setup;  // state before the action; its calls are not checked
    const char* failing;              // fails on every call
    std::function<void(TUIPlayer&)> action;
    Calls calls;
    Flags after;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }


void loaded_paused(Rig& r) {
    r.p().load_track();
    r.audio->busy = false;
}
void loaded_paused_busy(Rig& r) {
    r.p().load_track();
    r.p().toggle_play();
    r.p().toggle_play();
    ASSERT_TRUE(r.audio->busy);
}
void playing(Rig& r) {
    r.p().load_track();
    r.p().toggle_play();
    ASSERT_TRUE(r.p().is_playing);
}
void nothing(Rig&) {}

const FailureCase kFailures[] = {
    {"OpenIgnored", nothing, "open", [](TUIPlayer& p) { p.init_audio_engine(); }, {"open"}, {false, false, 0}},
    {"HaltAtLoadIgnored", nothing, "halt", [](TUIPlayer& p) { p.load_track(); }, {"halt", load('a'), V70},
     {false, true, 0}},
    {"LoadFails", nothing, "load", [](TUIPlayer& p) { p.load_track(); }, {"halt", load('a')}, {false, false, 0}},
    {"VolumeInsideLoadFails", nothing, "set_volume", [](TUIPlayer& p) { p.load_track(); },
     {"halt", load('a'), V70},
     {false, false, 0}},
    {"OnlyFinalPlayInsideLoadFails", [](Rig& r) { r.p().is_playing = true; }, "play",
     [](TUIPlayer& p) { p.load_track(); }, {"halt", load('a'), V70, "play"}, {true, false, 0}},
    {"BusyQueryInToggleFails", loaded_paused, "busy", [](TUIPlayer& p) { p.toggle_play(); }, {"busy"},
     {false, true, 0}},
    {"PlayInToggleFails", loaded_paused, "play", [](TUIPlayer& p) { p.toggle_play(); }, {"busy", "play"},
     {false, true, 0}},
    {"ResumeInToggleFails", loaded_paused_busy, "resume", [](TUIPlayer& p) { p.toggle_play(); }, {"busy", "resume"},
     {false, true, 0}},
    {"PauseInToggleFails", playing, "pause", [](TUIPlayer& p) { p.toggle_play(); }, {"pause"}, {false, true, 0}},
    {"VolumeInSetVolumeIgnored", loaded_paused, "set_volume", [](TUIPlayer& p) { p.set_volume(p.volume + 5); },
     {"set_volume 0.75"},
     {false, true, 0, 75, false}},
    {"VolumeInToggleMuteIgnored", loaded_paused, "set_volume", [](TUIPlayer& p) { p.toggle_mute(); },
     {"set_volume 0.00"},
     {false, true, 0, 70, true}},
    // The close is part of the guarded step and is skipped after a failed halt.
    {"HaltAtShutdownSkipsClose", loaded_paused, "halt", [](TUIPlayer& p) { p.shutdown_audio(); }, {"halt"},
     {false, true, 0}},
    {"CloseAtShutdownIgnored", loaded_paused, "close", [](TUIPlayer& p) { p.shutdown_audio(); }, {"halt", "close"},
     {false, true, 0}},
};

class AudioFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(AudioFailure, IsAbsorbedAsTheTransportRulesSay) {
    const FailureCase& c = GetParam();
    Rig rig;
    c.setup(rig);
    rig.audio->calls.clear();
    rig.audio->fail(c.failing);

    ASSERT_NO_THROW(c.action(rig.p()));

    EXPECT_EQ(rig.audio->calls, c.calls);
    EXPECT_EQ(rig.p().is_playing, c.after.is_playing);
    EXPECT_EQ(rig.p().track_loaded(), c.after.track_loaded);
    EXPECT_EQ(rig.p().current_track_idx, c.after.current_track_idx);
    // A failed stream volume never undoes the change the user asked for.
    EXPECT_EQ(rig.p().volume, c.after.volume);
    EXPECT_EQ(rig.p().is_muted, c.after.is_muted);
}

INSTANTIATE_TEST_SUITE_P(Transport, AudioFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& case_info) { return std::string(case_info.param.name); });

TEST(Transport, LoadResetsClockAndDropsSamples) {
    Rig rig;
    rig.p().track_elapsed = 42.0;
    rig.p().pcm_data.emplace();
    *rig.p().pcm_data->extend(1) = 0.5f;
    rig.p().real_fft_enabled = true;

    rig.p().load_track();

    EXPECT_EQ(rig.p().track_elapsed, 0.0);
    EXPECT_FALSE(rig.p().pcm_data.has_value());
    EXPECT_FALSE(rig.p().real_fft_enabled);
    EXPECT_TRUE(rig.p().track_loaded());
    EXPECT_FALSE(rig.p().is_playing);
    EXPECT_EQ(rig.audio->calls, (Calls{"halt", load('a'), V70}));
}

TEST(Transport, LoadTakesTheReportedLengthInWholeSeconds) {
    struct Case {
        const char* name;
        std::optional<double> reported;
        int duration;  // after the load; the estimate was 100
    };
    const Case cases[] = {
        {"rounds down", 12.4, 12},  {"rounds half up", 12.5, 13}, {"at least one second", 0.3, 1},
        {"a long mix", 3600.2, 3600}, {"nothing reported", std::nullopt, 100}, {"zero is no length", 0.0, 100},
        {"negative is no length", -1.0, 100},
    };
    for (const Case& c : cases) {
        Rig rig;
        if (c.reported) rig.audio->lengths["/music/a.mp3"] = *c.reported;
        rig.p().load_track();
        ASSERT_TRUE(rig.p().track_loaded()) << c.name;
        EXPECT_EQ(track_length(rig.p().tracks[0]), c.duration) << c.name;
        EXPECT_EQ(track_length(rig.p().tracks[1]), 100) << c.name << ": only the loaded track changes";
    }
}

TEST(Transport, LengthIsTakenAgainAtEveryLoad) {
    Rig rig({.tracks = 1});
    // A file still being copied reports a short length, then its full one.
    rig.audio->lengths["/music/a.mp3"] = 9.8;
    rig.p().load_track();
    EXPECT_EQ(track_length(rig.p().tracks[0]), 10);
    rig.audio->lengths["/music/a.mp3"] = 241.0;
    rig.p().next_track();
    EXPECT_EQ(track_length(rig.p().tracks[0]), 241);

    // A failed load reports nothing and leaves the last length standing.
    rig.audio->fail_times("load", 1);
    rig.p().load_track();
    EXPECT_FALSE(rig.p().track_loaded());
    EXPECT_EQ(track_length(rig.p().tracks[0]), 241);
}

TEST(Transport, TrackThatWasNeverLoadedKeepsItsEstimate) {
    Rig rig;
    rig.audio->lengths["/music/a.mp3"] = 5.0;
    rig.audio->lengths["/music/b.mp3"] = 7.0;
    rig.p().load_track();
    EXPECT_EQ(track_length(rig.p().tracks[0]), 5);
    EXPECT_EQ(track_length(rig.p().tracks[1]), 100);
    EXPECT_EQ(track_length(rig.p().tracks[2]), 100);
}

TEST(Transport, TrackWithEmptyPathIsNeverHandedToTheAudioLayer) {
    Rig rig;
    rig.p().tracks[0].path.clear();
    rig.p().load_state = LoadState::sounding;
    rig.p().load_track();
    EXPECT_TRUE(rig.audio->calls.empty());
    EXPECT_FALSE(rig.p().track_loaded());
}

// ---------------------------------------------------------------------------
// Space, state by state

struct SpaceCase {
    const char* name;
    bool is_playing;
    bool track_loaded;
    bool busy;            // the fake stream's state before the press
    int load_failures;    // how many of the next loads fail
    Calls calls;
    Flags after;
};
void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }


const SpaceCase kSpace[] = {
    {"UnloadedPausedRetrySucceeds", false, false, false, 0, {"halt", load('a'), V70, "busy", "play"}, {true, true, 0}},
    {"UnloadedPausedRetryFailsNextLoads", false, false, false, 1,
     {"halt", load('a'), "halt", load('b'), V70},
     {false, true, 1}},
    {"UnloadedPausedRetryFailsNextFails", false, false, false, 2, {"halt", load('a'), "halt", load('b')},
     {false, false, 1}},
    {"LoadedPausedBusyResumes", false, true, true, 0, {"busy", "resume"}, {true, true, 0}},
    {"LoadedPausedNotBusyPlaysFromStart", false, true, false, 0, {"busy", "play"}, {true, true, 0}},
    {"PlayingPauses", true, true, true, 0, {"pause"}, {false, true, 0}},
    // The load starts the sound because is_playing is still set; the toggle then pauses it.
    {"PlayingUnloadedRetrySucceeds", true, false, false, 0, {"halt", load('a'), V70, "play", "pause"},
     {false, true, 0}},
    {"PlayingUnloadedRetryFailsNextStarts", true, false, false, 1,
     {"halt", load('a'), "halt", load('b'), V70, "play"},
     {true, true, 1}},
    {"PlayingUnloadedRetryFailsNextFails", true, false, false, 2, {"halt", load('a'), "halt", load('b')},
     {true, false, 1}},
};

class SpacePress : public testing::TestWithParam<SpaceCase> {};

TEST_P(SpacePress, MovesBetweenTransportStates) {
    const SpaceCase& c = GetParam();
    Rig rig;
    rig.p().is_playing = c.is_playing;
    rig.p().load_state = c.track_loaded ? LoadState::sounding : LoadState::none;
    rig.audio->busy = c.busy;
    rig.audio->has_music = c.track_loaded;
    if (c.load_failures > 0) rig.audio->fail_times("load", c.load_failures);

    EXPECT_TRUE(rig.p().handle_key(' '));

    EXPECT_EQ(rig.audio->calls, c.calls);
    EXPECT_EQ(rig.p().is_playing, c.after.is_playing);
    EXPECT_EQ(rig.p().track_loaded(), c.after.track_loaded);
    EXPECT_EQ(rig.p().current_track_idx, c.after.current_track_idx);
}

INSTANTIATE_TEST_SUITE_P(Transport, SpacePress, testing::ValuesIn(kSpace),
                         [](const testing::TestParamInfo<SpaceCase>& case_info) { return std::string(case_info.param.name); });

TEST(Transport, PauseThenPlayAfterTheSoundEndedRestartsFromTheBeginning) {
    Rig rig;
    rig.p().load_track();
    rig.p().toggle_play();
    rig.p().track_elapsed = 30.0;
    rig.audio->busy = false;  // the file was shorter than its estimate
    rig.audio->calls.clear();

    rig.p().handle_key(' ');
    rig.p().handle_key(' ');

    EXPECT_EQ(rig.audio->calls, (Calls{"pause", "busy", "play"}));
    EXPECT_TRUE(rig.p().is_playing);
    EXPECT_EQ(rig.p().track_elapsed, 30.0);  // the clock is not read back from the stream
}

TEST(Transport, FailedLoadWhilePausedThenSecondSpaceStartsTheNextTrack) {
    Rig rig;
    rig.audio->fail_times("load", 1);
    rig.p().handle_key(' ');
    ASSERT_EQ(rig.p().current_track_idx, 1);
    ASSERT_FALSE(rig.p().is_playing);
    rig.audio->calls.clear();

    rig.p().handle_key(' ');

    EXPECT_EQ(rig.audio->calls, (Calls{"busy", "play"}));
    EXPECT_TRUE(rig.p().is_playing);
    EXPECT_EQ(rig.audio->loaded_path, "/music/b.mp3");
}

// ---------------------------------------------------------------------------
// Tracks that turn out unplayable while playing

// The paths loaded, in order, out of the recorded calls.
Calls loads_in(const Calls& calls) {
    Calls out;
    for (const std::string& c : calls)
        if (c.rfind("load ", 0) == 0) out.push_back(c.substr(5));
    return out;
}

struct SkipCase {
    const char* name;
    int tracks;
    std::set<std::string> unplayable;  // from the moment the first track's sound ends
    int ticks;                         // after that moment
    Calls loads;                       // every load those ticks made
    Flags after;
};
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

const SkipCase kSkips[] = {
    // The advance fails on b; the next tick is on c, with no clock run for b.
    {"BrokenTrackBetweenTwoGoodOnes", 3, {"/music/b.mp3"}, 2, {"/music/b.mp3", "/music/c.mp3"}, {true, true, 2}},
    // b, c and a fail in turn: the player stops on b, where the run began.
    {"AllBrokenStopsAfterOneRound", 3, {"/music/a.mp3", "/music/b.mp3", "/music/c.mp3"}, 8,
     {"/music/b.mp3", "/music/c.mp3", "/music/a.mp3"}, {false, false, 1}},
    {"SingleBrokenTrackStopsAtOnce", 1, {"/music/a.mp3"}, 5, {"/music/a.mp3"}, {false, false, 0}},
};

class UnplayableWhilePlaying : public testing::TestWithParam<SkipCase> {};

TEST_P(UnplayableWhilePlaying, IsSkippedAtOnceButAtMostOnceAround) {
    const SkipCase& c = GetParam();
    Rig rig({.start = 100.0, .tracks = c.tracks});
    rig.start_playing();
    rig.audio->unplayable = c.unplayable;
    rig.audio->busy = false;  // the first track's sound has ended
    double t = 100.0;
    for (int k = 0; k < c.ticks; ++k) rig.tick_at(t += FRAME_DELAY);

    EXPECT_EQ(loads_in(rig.audio->calls), c.loads);
    EXPECT_EQ(rig.p().is_playing, c.after.is_playing);
    EXPECT_EQ(rig.p().track_loaded(), c.after.track_loaded);
    EXPECT_EQ(rig.p().current_track_idx, c.after.current_track_idx);
    EXPECT_EQ(rig.p().track_elapsed, 0.0) << "no clock ran for a track that can't play";
}

INSTANTIATE_TEST_SUITE_P(Transport, UnplayableWhilePlaying, testing::ValuesIn(kSkips),
                         [](const testing::TestParamInfo<SkipCase>& case_info) { return std::string(case_info.param.name); });

// A skip goes the way the user went: from b, P onto a broken a goes on
// back to d, never forward onto b again.
struct DirectedSkipCase {
    const char* name;
    char key;
    std::set<std::string> unplayable;
    Calls loads;  // from the key on
    Flags after;
};
void PrintTo(const DirectedSkipCase& c, std::ostream* os) { *os << c.name; }

const DirectedSkipCase kDirectedSkips[] = {
    {"PreviousGoesBackPastABrokenTrack", 'p', {"/music/a.mp3"}, {"/music/a.mp3", "/music/d.mp3"}, {true, true, 3}},
    {"PreviousGoesBackPastTwo", 'p', {"/music/a.mp3", "/music/d.mp3"},
     {"/music/a.mp3", "/music/d.mp3", "/music/c.mp3"}, {true, true, 2}},
    {"NextGoesOnPastABrokenTrack", 'n', {"/music/c.mp3"}, {"/music/c.mp3", "/music/d.mp3"}, {true, true, 3}},
    // Round once backwards, then stop where the run began.
    {"PreviousOverNothingPlayableStopsAfterOneRound", 'p',
     {"/music/a.mp3", "/music/b.mp3", "/music/c.mp3", "/music/d.mp3"},
     {"/music/a.mp3", "/music/d.mp3", "/music/c.mp3", "/music/b.mp3"}, {false, false, 0}},
};

class DirectedSkip : public testing::TestWithParam<DirectedSkipCase> {};

TEST_P(DirectedSkip, FollowsTheDirectionOfTravel) {
    const DirectedSkipCase& c = GetParam();
    Rig rig({.start = 100.0, .tracks = 4});
    rig.start_playing();
    rig.p().handle_key('n');  // b plays
    rig.audio->unplayable = c.unplayable;
    rig.audio->calls.clear();
    rig.p().handle_key(c.key);
    double t = 100.0;
    for (int k = 0; k < 8; ++k) rig.tick_at(t += FRAME_DELAY);

    EXPECT_EQ(loads_in(rig.audio->calls), c.loads);
    EXPECT_EQ(rig.p().is_playing, c.after.is_playing);
    EXPECT_EQ(rig.p().track_loaded(), c.after.track_loaded);
    EXPECT_EQ(rig.p().current_track_idx, c.after.current_track_idx);
}

INSTANTIATE_TEST_SUITE_P(Transport, DirectedSkip, testing::ValuesIn(kDirectedSkips),
                         [](const testing::TestParamInfo<DirectedSkipCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

// The next track is primed while this one plays, and takes over with no
// load once the layer says its first sample is heard.
TEST(Transport, TheQueuedTrackTakesOverWithoutALoadWhenItIsHeard) {
    Rig rig({.start = 100.0, .tracks = 3});
    rig.start_playing();
    EXPECT_EQ(rig.audio->queued, "/music/b.mp3");
    rig.audio->next = NextState::started;
    rig.tick_at(100.0 + FRAME_DELAY);
    EXPECT_EQ(rig.p().current_track_idx, 1);
    EXPECT_TRUE(rig.p().is_playing);
    EXPECT_EQ(loads_in(rig.audio->calls), Calls{}) << "the sound was there already";
    EXPECT_EQ(rig.audio->queued, "/music/c.mp3") << "and the one after it is primed";
    // A queued track that can't be played is passed over, as the advance would.
    rig.audio->next = NextState::failed;
    rig.tick_at(100.0 + 2 * FRAME_DELAY);
    EXPECT_EQ(rig.audio->queued, "/music/a.mp3");
    EXPECT_EQ(rig.p().current_track_idx, 1);
}

TEST(Transport, AfterAStopForUnplayableTracksSpaceRetriesAsUsual) {
    Rig rig({.start = 100.0, .tracks = 3});
    rig.start_playing();
    rig.audio->unplayable = {"/music/a.mp3", "/music/b.mp3", "/music/c.mp3"};
    rig.audio->busy = false;
    for (int k = 1; k <= 8; ++k) rig.tick_at(100.0 + k * FRAME_DELAY);
    ASSERT_FALSE(rig.p().is_playing);
    ASSERT_EQ(rig.p().current_track_idx, 1);
    rig.audio->calls.clear();

    // Still unplayable: the retry fails and the next track is loaded, not started.
    rig.p().handle_key(' ');
    EXPECT_EQ(loads_in(rig.audio->calls), (Calls{"/music/b.mp3", "/music/c.mp3"}));
    EXPECT_FALSE(rig.p().is_playing);
    EXPECT_EQ(rig.p().current_track_idx, 2);

    // The files are back: Space retries c and starts it.
    rig.audio->unplayable.clear();
    rig.audio->calls.clear();
    rig.p().handle_key(' ');
    EXPECT_EQ(loads_in(rig.audio->calls), (Calls{"/music/c.mp3"}));
    EXPECT_TRUE(rig.p().is_playing);
    EXPECT_TRUE(rig.p().track_loaded());
}

TEST(Transport, ATrackThatPlaysStartsANewRoundOfSkips) {
    Rig rig({.start = 100.0, .tracks = 3});
    rig.start_playing();
    rig.audio->unplayable = {"/music/b.mp3", "/music/c.mp3"};
    double t = 100.0;
    for (int round = 0; round < 3; ++round) {
        rig.audio->busy = false;  // a's sound ends; b and c fail; a plays again
        for (int k = 0; k < 4; ++k) rig.tick_at(t += FRAME_DELAY);
        ASSERT_TRUE(rig.p().is_playing) << "round " << round;
        ASSERT_EQ(rig.p().current_track_idx, 0) << "round " << round;
        ASSERT_TRUE(rig.p().track_loaded());
    }
    EXPECT_EQ(loads_in(rig.audio->calls).size(), 9u);
}

// Loads whose decoder starts in the background and fails later.
TEST(Transport, BackgroundLoadThatFailsWhilePlayingIsSkippedInThatTick) {
    Rig rig({.start = 100.0, .tracks = 3});
    rig.audio->background = {"/music/b.mp3"};
    rig.start_playing();
    rig.p().handle_key('n');
    ASSERT_TRUE(rig.p().track_loaded()) << "a load under way counts as loaded";
    ASSERT_TRUE(rig.p().is_playing);
    for (int k = 1; k <= 5; ++k) rig.tick_at(100.0 + k * FRAME_DELAY);
    ASSERT_EQ(rig.p().current_track_idx, 1) << "the clock runs while the decoder starts";
    EXPECT_GT(rig.p().track_elapsed, 0.0);

    rig.audio->background_load_fails();
    rig.audio->calls.clear();
    rig.tick_at(100.0 + 6 * FRAME_DELAY);
    EXPECT_EQ(loads_in(rig.audio->calls), (Calls{"/music/c.mp3"}));
    EXPECT_EQ(rig.p().current_track_idx, 2);
    EXPECT_TRUE(rig.p().is_playing);
    EXPECT_TRUE(rig.p().track_loaded());
}

TEST(Transport, BackgroundLoadThatFailsWhilePausedWaitsForSpace) {
    Rig rig({.start = 100.0, .tracks = 3});
    rig.audio->background = {"/music/a.mp3"};
    rig.p().load_track();
    rig.tick_at(100.1);
    ASSERT_TRUE(rig.p().track_loaded());
    rig.audio->background_load_fails();
    rig.audio->calls.clear();
    for (int k = 2; k <= 30; ++k) rig.tick_at(100.0 + k * 0.1);
    EXPECT_FALSE(rig.p().track_loaded());
    EXPECT_FALSE(rig.p().is_playing);
    EXPECT_EQ(rig.p().current_track_idx, 0);
    EXPECT_TRUE(rig.audio->calls.empty()) << "Unloaded, paused waits";

    // Space retries it; the retried load goes to the background again and plays.
    rig.p().handle_key(' ');
    EXPECT_EQ(rig.audio->calls, (Calls{"halt", load('a'), V70, "busy", "play"}));
    EXPECT_TRUE(rig.p().is_playing);
}

TEST(Transport, EveryBackgroundLoadFailingStopsAfterOneRound) {
    Rig rig({.start = 100.0, .tracks = 3});
    rig.audio->background = {"/music/b.mp3", "/music/c.mp3"};
    rig.start_playing();
    rig.audio->unplayable = {"/music/a.mp3"};
    rig.audio->busy = false;  // a's sound ends: on to b and c, which fail in the background, and a
    double t = 100.0;
    for (int step = 0; step < 2; ++step) {
        rig.tick_at(t += FRAME_DELAY);
        ASSERT_TRUE(rig.p().is_playing) << "still trying at step " << step;
        rig.audio->background_load_fails();
    }
    for (int k = 0; k < 2; ++k) rig.tick_at(t += FRAME_DELAY);  // c's failure, then a's at its load
    EXPECT_FALSE(rig.p().is_playing);
    EXPECT_FALSE(rig.p().track_loaded());
    EXPECT_EQ(rig.p().current_track_idx, 1) << "where the run began";
    EXPECT_EQ(loads_in(rig.audio->calls), (Calls{"/music/b.mp3", "/music/c.mp3", "/music/a.mp3"}));
}

// Space on a track whose decoder starts in the background and then fails:
// the next one is left stopped, as when a load fails at once.
TEST(Transport, SpaceOnATrackThatFailsInTheBackgroundLeavesTheNextOneStopped) {
    Rig rig({.start = 100.0, .tracks = 3});
    rig.audio->background = {"/music/a.mp3"};
    rig.p().load_track();
    rig.p().handle_key(' ');
    ASSERT_TRUE(rig.p().is_playing);
    rig.audio->background_load_fails();
    rig.audio->calls.clear();
    rig.tick_at(100.0 + FRAME_DELAY);
    EXPECT_EQ(loads_in(rig.audio->calls), (Calls{"/music/b.mp3"}));
    EXPECT_EQ(rig.p().current_track_idx, 1);
    EXPECT_FALSE(rig.p().is_playing);
    EXPECT_TRUE(rig.p().track_loaded());
}

TEST(Transport, BackgroundLoadTakesItsLengthOnceItSettles) {
    Rig rig({.tracks = 2});
    rig.audio->background = {"/music/a.mp3"};
    rig.audio->lengths["/music/a.mp3"] = 42.4;
    rig.p().load_track();
    rig.tick_at(1000.1);
    EXPECT_EQ(track_length(rig.p().tracks[0]), 100) << "the estimate while the decoder starts";
    rig.audio->state = LoadState::sounding;
    rig.tick_at(1000.2);
    EXPECT_EQ(track_length(rig.p().tracks[0]), 42);
}

// ---------------------------------------------------------------------------
// Volume and mute

// A device that goes away turns a sounding track back to starting until the
// layer has one again: nothing may skip it or run its clock meanwhile.
TEST(Transport, SoundThatGoesAwayHoldsTheTrackAndItsClockUntilItComesBack) {
    Rig rig({.start = 100.0, .tracks = 3, .duration = 60});
    rig.start_playing();
    rig.audio->position = 5.0;
    rig.tick_at(100.5);
    ASSERT_EQ(rig.p().track_elapsed, 5.0);
    rig.audio->state = LoadState::starting;  // gone; the layer keeps the track at 5 s
    double t = 100.5;
    for (int k = 0; k < 300; ++k) rig.tick_at(t += FRAME_DELAY);
    EXPECT_EQ(rig.p().current_track_idx, 0);
    EXPECT_TRUE(rig.p().is_playing);
    EXPECT_EQ(rig.p().load_state, LoadState::starting);
    EXPECT_EQ(rig.p().track_elapsed, 5.0);
    EXPECT_EQ(rig.audio->count("load"), 0u);
    rig.audio->state = LoadState::sounding;  // back, from where it stopped
    rig.audio->position = 5.1;
    rig.tick_at(t += FRAME_DELAY);
    EXPECT_EQ(rig.p().load_state, LoadState::sounding);
    EXPECT_EQ(rig.p().track_elapsed, 5.1);
}

TEST(Transport, VolumeKeysClampAndStayMultiplesOfFive) {
    struct Case {
        int start;
        const char* keys;
        int expected;
    };
    const Case cases[] = {
        {70, "w", 75}, {70, "s", 65}, {100, "w", 100}, {95, "www", 100}, {0, "s", 0},
        {5, "sss", 0},  {70, "wwwwwwwwwwwwwwwwwwwwww", 100}, {70, "ssssssssssssssssssssssss", 0},
        {100, "ws", 95}, {0, "sw", 5},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.p().volume = c.start;
        for (const char* k = c.keys; *k; ++k) rig.p().handle_key(*k);
        EXPECT_EQ(rig.p().volume, c.expected) << "start " << c.start << " keys " << c.keys;
    }

    // A long mixed sequence never leaves the grid or the range.
    Rig rig;
    const std::string keys = "wwwwwwwwwwsswswwwwwwwwwwwwwssssssssssssssssssssssssssssssswwswsw";
    for (char k : keys) {
        rig.p().handle_key(k);
        ASSERT_GE(rig.p().volume, 0);
        ASSERT_LE(rig.p().volume, 100);
        ASSERT_EQ(rig.p().volume % 5, 0);
    }
}

TEST(Transport, SetVolumeClampsAnyValue) {
    const std::pair<int, int> cases[] = {{150, 100}, {101, 100}, {-1, 0}, {-40, 0}, {0, 0}, {100, 100}, {35, 35}};
    for (auto [value, expected] : cases) {
        Rig rig;
        rig.p().set_volume(value);
        EXPECT_EQ(rig.p().volume, expected) << value;
    }
}

TEST(Transport, VolumeReachesTheStreamOnlyWhileLoaded) {
    Rig rig;
    rig.p().handle_key('w');
    EXPECT_TRUE(rig.audio->calls.empty());
    EXPECT_EQ(rig.p().volume, 75);

    rig.p().load_track();
    rig.audio->calls.clear();
    rig.p().handle_key('s');
    rig.p().handle_key('s');
    EXPECT_EQ(rig.audio->calls, (Calls{"set_volume 0.70", "set_volume 0.65"}));
}

TEST(Transport, MuteKeepsVolumeAndSilencesThenRestoresTheStream) {
    Rig rig;
    rig.p().load_track();
    rig.p().toggle_play();
    rig.audio->calls.clear();

    rig.p().handle_key('m');
    EXPECT_TRUE(rig.p().is_muted);
    EXPECT_EQ(rig.p().volume, 70);
    EXPECT_EQ(rig.p().effective_volume(), 0.0);

    // Volume keys while muted change the percentage but keep the stream silent.
    rig.p().handle_key('w');
    EXPECT_EQ(rig.p().volume, 75);

    rig.p().handle_key('m');
    EXPECT_FALSE(rig.p().is_muted);
    EXPECT_EQ(rig.audio->calls, (Calls{"set_volume 0.00", "set_volume 0.00", "set_volume 0.75"}));
    EXPECT_TRUE(rig.p().is_playing);
    EXPECT_TRUE(rig.audio->busy);  // mute never stops the stream
}

TEST(Transport, LoadAppliesTheEffectiveVolume) {
    struct Case {
        int volume;
        bool muted;
        const char* entry;
    };
    const Case cases[] = {{35, false, "set_volume 0.35"}, {100, false, "set_volume 1.00"},
                          {0, false, "set_volume 0.00"},   {80, true, "set_volume 0.00"}};
    for (const Case& c : cases) {
        Rig rig;
        rig.p().volume = c.volume;
        rig.p().is_muted = c.muted;
        rig.p().load_track();
        EXPECT_EQ(rig.audio->calls, (Calls{"halt", load('a'), c.entry})) << c.volume << " muted " << c.muted;
    }
}

// ---------------------------------------------------------------------------
// Moving between tracks

TEST(Transport, NextAndPreviousWrapAround) {
    struct Case {
        int start;
        char key;
        int expected;
    };
    const Case cases[] = {{0, 'p', 2}, {2, 'n', 0}, {0, 'n', 1}, {2, 'p', 1}, {1, 'N', 2}, {1, 'P', 0}};
    for (const Case& c : cases) {
        Rig rig;
        rig.p().current_track_idx = c.start;
        rig.p().handle_key(c.key);
        EXPECT_EQ(rig.p().current_track_idx, c.expected) << c.start << " " << c.key;
        EXPECT_EQ(rig.audio->loaded_path, rig.p().tracks[static_cast<std::size_t>(c.expected)].path);
        EXPECT_TRUE(rig.p().track_loaded());
    }
}

TEST(Transport, NextWhilePlayingStartsTheNewTrackAndWhilePausedDoesNot) {
    for (bool playing : {true, false}) {
        Rig rig;
        rig.p().is_playing = playing;
        rig.p().handle_key('n');
        Calls expected{"halt", load('b'), V70};
        if (playing) expected.push_back("play");
        EXPECT_EQ(rig.audio->calls, expected) << "playing " << playing;
        EXPECT_EQ(rig.p().is_playing, playing);
    }
}

TEST(Transport, SingleTrackReloadsItself) {
    for (char key : {'n', 'p'}) {
        for (bool playing : {true, false}) {
            Rig rig({.tracks = 1});
            rig.p().load_track();
            if (playing) rig.p().toggle_play();
            rig.p().track_elapsed = 55.5;
            rig.audio->calls.clear();

            rig.p().handle_key(key);

            Calls expected{"halt", load('a'), V70};
            if (playing) expected.push_back("play");
            EXPECT_EQ(rig.audio->calls, expected) << key << " playing " << playing;
            EXPECT_EQ(rig.p().current_track_idx, 0);
            EXPECT_EQ(rig.p().track_elapsed, 0.0);
            EXPECT_EQ(rig.p().is_playing, playing);
        }
    }
}

TEST(Transport, StopReloadsTheCurrentTrackPausedAtItsStart) {
    for (bool playing : {true, false}) {
        Rig rig;
        rig.p().next_track();
        if (playing) rig.p().toggle_play();
        rig.p().track_elapsed = 42.0;
        rig.audio->calls.clear();

        rig.p().stop_track();

        EXPECT_EQ(rig.audio->calls, (Calls{"halt", load('b'), V70})) << "playing " << playing;
        EXPECT_FALSE(rig.p().is_playing);
        EXPECT_TRUE(rig.p().track_loaded());
        EXPECT_EQ(rig.p().current_track_idx, 1);
        EXPECT_EQ(rig.p().track_elapsed, 0.0);
    }
    Rig empty({.tracks = 0});
    empty.p().stop_track();
    EXPECT_TRUE(empty.audio->calls.empty());
}

TEST(Transport, EmptyPlaylistIgnoresTransportKeysButKeepsVolumeAndMute) {
    Rig rig({.tracks = 0});
    for (char key : {' ', 'n', 'p', ' ', 'N', 'P'}) EXPECT_TRUE(rig.p().handle_key(key));
    EXPECT_TRUE(rig.audio->calls.empty());
    EXPECT_FALSE(rig.p().is_playing);
    EXPECT_FALSE(rig.p().track_loaded());
    EXPECT_EQ(rig.p().current_track_idx, 0);

    rig.p().handle_key('m');
    rig.p().handle_key('w');
    rig.p().handle_key('w');
    rig.p().handle_key('s');
    EXPECT_TRUE(rig.p().is_muted);
    EXPECT_EQ(rig.p().volume, 75);
    EXPECT_TRUE(rig.audio->calls.empty());

    // The first track found later gets the kept state at its load.
    rig.p().tracks.push_back({"late", "/music/late.mp3", "Local Library", 100});
    rig.p().load_track();
    rig.p().handle_key('m');
    EXPECT_EQ(rig.audio->calls, (Calls{"halt", "load /music/late.mp3", "set_volume 0.00", "set_volume 0.75"}));
}

TEST(Transport, WithoutAudioSpaceOnlyMovesTheSelection) {
    Rig rig({.audio_available = false});
    rig.p().init_audio_engine();
    const int expected[] = {1, 2, 0, 1, 2};
    for (int idx : expected) {
        rig.p().handle_key(' ');
        EXPECT_EQ(rig.p().current_track_idx, idx);
        EXPECT_FALSE(rig.p().is_playing);
        EXPECT_FALSE(rig.p().track_loaded());
    }
    rig.p().handle_key('w');
    rig.p().handle_key('m');
    rig.p().handle_key('n');
    rig.p().shutdown_audio();
    EXPECT_TRUE(rig.audio->calls.empty());
    EXPECT_EQ(rig.p().volume, 75);
}

TEST(Transport, WithoutAudioAndWithoutALayerNothingBreaks) {
    PlayerOptions o;
    o.caps = Capabilities{true, false, false};
    o.start_up = false;
    o.clock = [] { return 1.0; };
    TUIPlayer p(std::move(o));
    p.tracks.push_back({"a", "/music/a.mp3", "Local Library", 100});
    p.tracks.push_back({"b", "/music/b.mp3", "Local Library", 100});
    p.init_audio_engine();
    for (char key : {' ', 'm', 'w', 'n', 'p', ' '}) p.handle_key(key);
    p.shutdown_audio();
    EXPECT_EQ(p.current_track_idx, 0);
    EXPECT_FALSE(p.is_playing);
    EXPECT_FALSE(p.track_loaded());
}

}  // namespace
