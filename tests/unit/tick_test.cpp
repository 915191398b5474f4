/*
 * Drives the player one frame at a time at chosen clock times and checks what each tick does to
 * the frame rate readout, the track clock and the bars and waveline. A test builds a Rig with a
 * start time, sets the player's fields or the fake audio layer's answers, and then calls tick_at;
 * the interval a tick counts runs from the tick before, or from the start time for the first. The
 * fake logs the calls made to it, so tests clear that log just before the tick whose calls they
 * compare.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "app/player.h"
#include "support/analysis_state.h"
#include "support/fake_audio.h"
#include "support/player_rig.h"
#include "visuals/fft_bands.h"
#include "visuals/sample_buffer.h"

namespace {

// The height bar i aims at when idle at time t, worked out here apart from the player so the tests
// can compare. Bars a step apart in phase follow the same sine, which makes it look like a
// travelling wave.
double idle_target(double t, int i) { return IDLE_BASE + std::sin(t * IDLE_SPEED + i * IDLE_PHASE_STEP) * IDLE_SWING; }

// ---------------------------------------------------------------------------
// Frame rate readout

TEST(FpsReadout, CountsTicksOfTheWindowThatClosesAtOneSecond) {
    // Steps of 1/16 s are exact in binary, so the sixteenth tick lands on 1.0 itself.
    Rig rig({.start = 1024.0, .tracks = 2});
    // The fifteenth tick is at 0.9375 s, still inside the window, so the readout keeps its
    // starting value of 30.
    for (int k = 1; k <= 15; ++k) {
        rig.tick_at(1024.0 + k / 16.0);
        ASSERT_EQ(rig.p().current_fps, 30) << "window closed early at tick " << k;
    }
    // The closing tick is counted in the window it closes, which makes 16, and not again in the
    // next one, which starts at this tick's time with a count of 0.
    rig.tick_at(1025.0);
    EXPECT_EQ(rig.p().current_fps, 16);
    EXPECT_EQ(rig.p().frame_count, 0);
    EXPECT_EQ(rig.p().fps_timer, 1025.0);

    // The next window keeps showing 16 until it closes.
    for (int k = 1; k <= 7; ++k) {
        rig.tick_at(1025.0 + k / 8.0);
        ASSERT_EQ(rig.p().current_fps, 16);
    }
    rig.tick_at(1026.0);
    EXPECT_EQ(rig.p().current_fps, 8);
}

TEST(FpsReadout, SteadyThirtyPerSecondReads30Or31DependingOnRounding) {
    struct Case {
        double start;
        int expected;
    };
    // Thirty additions of 1/30 reach exactly 1.0 above 1.0 but fall just short above 0.0.
    for (const Case c : {Case{1.0, 30}, Case{0.0, 31}}) {
        Rig rig({.start = c.start, .tracks = 2});
        double t = c.start;
        for (int k = 1; k <= 30; ++k) t += FRAME_DELAY;
        // Checks the rounding itself before the player is involved: if the sum behaved otherwise
        // on some machine, the expected counts below would mean nothing.
        ASSERT_EQ(t - c.start >= 1.0, c.expected == 30) << "rounding assumption for start " << c.start;

        t = c.start;
        int closed_at = 0;
        for (int k = 1; k <= 40 && closed_at == 0; ++k) {
            t += FRAME_DELAY;
            rig.tick_at(t);
            // A tick that leaves the count at 0 has just closed the window. The limit of 40 ticks
            // ends the loop if none does, and closed_at then stays 0 and fails the check.
            if (rig.p().frame_count == 0) {
                closed_at = k;
            } else {
                ASSERT_EQ(rig.p().current_fps, 30);
            }
        }
        EXPECT_EQ(closed_at, c.expected) << "start " << c.start;
        EXPECT_EQ(rig.p().current_fps, c.expected) << "start " << c.start;
    }
}

TEST(FpsReadout, SlowStartUpMakesTheFirstTickCloseTheWindowWithOne) {
    Rig rig({.start = 2000.0, .tracks = 2});
    rig.tick_at(2001.5);  // the construction-to-first-tick gap covers the start-up
    EXPECT_EQ(rig.p().current_fps, 1);
    for (int k = 1; k < 30; ++k) {
        rig.tick_at(2001.5 + k * FRAME_DELAY);
        ASSERT_EQ(rig.p().current_fps, 1) << k;
    }
    // This window lasts 1.5 s and holds 30 ticks, the 29 of the loop and this one. The readout is
    // the plain count, not divided by the window's length, which would give 20.
    rig.tick_at(2003.0);
    EXPECT_EQ(rig.p().current_fps, 30);
}

TEST(FpsReadout, ClockSetBackKeepsTheWindowOpenUntilItPassesAgain) {
    Rig rig({.start = 3000.0, .tracks = 2});
    rig.tick_at(3000.5);
    rig.tick_at(2990.0);  // set back ten seconds
    // Counts the two ticks above. The window opened at 3000.0 closes at 3001.0, which takes 44
    // more steps of 0.25 s from 2990.0, so the readout comes to 46.
    int ticks = 2;
    double t = 2990.0;
    while (t < 3001.0) {
        t += 0.25;
        rig.tick_at(t);
        ++ticks;
        if (t < 3001.0) {
            ASSERT_EQ(rig.p().current_fps, 30) << t;
        }
    }
    EXPECT_EQ(rig.p().current_fps, ticks);
    EXPECT_GT(ticks, 30);
}

// ---------------------------------------------------------------------------
// Track clock and automatic advance

TEST(TrackClock, LoadedTrackAdvancesWhenItsStreamStopsBeingBusy) {
    Rig rig({.start = 100.0, .tracks = 3, .duration = 10});
    rig.start_playing();
    // Far past the duration the sound still plays: a wrong length cuts
    // nothing, and the timer waits at the length rather than run past it.
    double t = 100.0;
    // Sixty ticks of half a second make 30 s, three times the length of the track.
    for (int k = 1; k <= 60; ++k) {
        t += 0.5;
        rig.tick_at(t);
        ASSERT_EQ(rig.p().current_track_idx, 0) << "advanced while the sound plays, at " << k * 0.5 << " s";
    }
    EXPECT_EQ(rig.p().track_elapsed, 10.0);
    rig.audio->busy = false;  // the sound has ended
    rig.audio->calls.clear();
    rig.tick_at(t + 0.5);
    EXPECT_EQ(rig.p().current_track_idx, 1);
    EXPECT_EQ(rig.p().track_elapsed, 0.0);
    EXPECT_TRUE(rig.p().is_playing);
    // The tick asks the layer whether it is busy before it moves on, and the new track is played
    // at once because the player was playing.
    EXPECT_EQ(rig.audio->calls,
              (std::vector<std::string>{"busy", "halt", "load /music/b.mp3", "set_volume 0.70", "play"}));
}

TEST(TrackClock, LoadedTrackThatEndsBeforeItsDurationMovesOnAtOnce) {
    Rig rig({.start = 100.0, .tracks = 3, .duration = 100});
    rig.start_playing();
    rig.tick_at(100.5);
    rig.tick_at(101.0);
    ASSERT_EQ(rig.p().current_track_idx, 0);
    // Only 1.5 s of the 100 s have passed at the next tick, so the advance can come from nothing
    // but the stream's end.
    rig.audio->busy = false;
    rig.tick_at(101.5);
    EXPECT_EQ(rig.p().current_track_idx, 1) << "no silence until the length runs out";
}

TEST(TrackClock, PausedTrackNeverAdvancesEvenWhenItsStreamIsNotBusy) {
    struct Case {
        const char* name;
        bool busy;
    };
    for (const Case c : {Case{"held stream", true}, Case{"ended stream", false}}) {
        Rig rig({.start = 100.0, .tracks = 3, .duration = 10});
        rig.start_playing();
        rig.p().toggle_play();
        ASSERT_FALSE(rig.p().is_playing);
        rig.audio->busy = c.busy;
        rig.audio->calls.clear();
        // Twenty seconds of ticks, twice the track's length, so neither the time passed nor the
        // stream's state may move a paused player on.
        for (int k = 1; k <= 40; ++k) rig.tick_at(100.0 + k * 0.5);
        EXPECT_EQ(rig.p().current_track_idx, 0) << c.name;
        EXPECT_EQ(rig.audio->count("busy"), 0u) << c.name << ": paused ticks leave the stream alone";
    }
}

TEST(TrackClock, UnloadedPlayingTrackIsSkippedAtTheNextTickWithoutRunningItsClock) {
    Rig rig({.start = 100.0, .tracks = 3, .duration = 10});
    // Just the first load fails, so the track that the tick moves on to can load.
    rig.audio->fail_times("load", 1);
    rig.p().is_playing = true;
    rig.p().load_track();
    ASSERT_FALSE(rig.p().track_loaded());
    rig.audio->calls.clear();
    rig.tick_at(100.5);
    EXPECT_EQ(rig.p().current_track_idx, 1);
    EXPECT_EQ(rig.p().track_elapsed, 0.0);
    EXPECT_TRUE(rig.p().track_loaded());
    EXPECT_TRUE(rig.p().is_playing);
    // There is no busy query in the log: with nothing loaded there is no stream to ask about. The
    // half second before the tick is not counted for either track.
    EXPECT_EQ(rig.audio->calls, (std::vector<std::string>{"halt", "load /music/b.mp3", "set_volume 0.70", "play"}));
}

TEST(TrackClock, BusyQueryThatFailsLeavesTheDurationToDecide) {
    Rig rig({.start = 100.0, .tracks = 3, .duration = 10});
    rig.start_playing();
    rig.audio->fail("busy");
    // At 9.5 s the track is kept although the layer gave no answer; at exactly 10.0 s the length
    // is reached, and reaching it is enough.
    rig.tick_at(109.5);
    EXPECT_EQ(rig.p().current_track_idx, 0);
    rig.tick_at(110.0);
    EXPECT_EQ(rig.p().current_track_idx, 1);
    EXPECT_TRUE(rig.p().is_playing);
}

TEST(TrackClock, PausedTimeDoesNotCount) {
    Rig rig({.start = 100.0, .tracks = 3, .duration = 10});
    rig.p().load_track();
    rig.p().track_elapsed = 4.0;
    for (int k = 1; k <= 60; ++k) rig.tick_at(100.0 + k * 0.5);
    EXPECT_EQ(rig.p().track_elapsed, 4.0);
    EXPECT_EQ(rig.p().current_track_idx, 0);

    // After resuming, the clock continues from where it stood.
    rig.p().toggle_play();
    // The last paused tick was at 130.0, so this one adds 2 s to the 4 s. Paused ticks must
    // therefore still move the time that intervals are counted from, or resuming would add the 32
    // s since the start.
    rig.tick_at(130.0 + 2.0);
    EXPECT_EQ(rig.p().track_elapsed, 6.0);
}

TEST(TrackClock, SingleTrackAdvanceReloadsIt) {
    Rig rig({.start = 100.0, .tracks = 1, .duration = 10});
    rig.start_playing();
    rig.tick_at(109.0);
    // Ends the stream by hand. The check that it is busy again below then shows that the sound was
    // really restarted, not just the clock set to 0.
    rig.audio->busy = false;
    rig.audio->calls.clear();
    rig.tick_at(110.25);
    EXPECT_EQ(rig.p().current_track_idx, 0);
    EXPECT_EQ(rig.p().track_elapsed, 0.0);
    EXPECT_TRUE(rig.p().is_playing);
    EXPECT_TRUE(rig.audio->busy) << "started again from its beginning";
    EXPECT_EQ(rig.audio->calls,
              (std::vector<std::string>{"busy", "halt", "load /music/a.mp3", "set_volume 0.70", "play"}));
}

TEST(TrackClock, WallClockJumpsMoveNeitherTheTrackClockNorTheReadout) {
    Rig rig({.start = 500.0, .tracks = 2, .duration = 60});
    rig.start_playing();
    // With busy failing, the length of 60 s would end the track as soon as a wall clock jump of
    // 3600 s got into the track clock.
    rig.audio->fail("busy");  // the clock alone decides, so a jump would show
    double t = 500.0;
    for (const double jump : {3600.0, -4200.0, -600.0}) {
        for (int k = 0; k < 30; ++k) rig.tick_at(t += FRAME_DELAY);
        // Shifts the wall clock alone; the times given to tick_at run on evenly, and the elapsed
        // time must equal their sum.
        rig.wall_offset += jump;
        rig.tick_at(t += FRAME_DELAY);
        EXPECT_NEAR(rig.p().track_elapsed, t - 500.0, 1e-9) << "after a jump of " << jump << " s";
        EXPECT_EQ(rig.p().current_track_idx, 0);
        EXPECT_GE(rig.p().current_fps, 29);
        EXPECT_LE(rig.p().current_fps, 31);
    }
}

TEST(TrackClock, FollowsTheLayersPositionWithinTheTrack) {
    Rig rig({.start = 500.0, .tracks = 2, .duration = 60});
    rig.start_playing();
    // One frame: when it is drawn, the position the layer reports, or none, and what the track
    // clock must then show.
    struct Step {
        double frame_time;
        std::optional<double> heard;
        double expected;
    };
    const Step steps[] = {
        {500.5, 0.4, 0.4},     // what is heard, not the frame's time
        {501.0, 0.4, 0.4},     // a stalled device holds the clock
        {510.0, 2.0, 2.0},     // a gap that the frames' count would have run past
        {511.0, -3.0, 0.0},    // never below the start
        {512.0, 75.0, 60.0},   // never past the length
        {513.0, std::nullopt, 60.0},  // a layer that can't tell: the monotonic interval, within the length
    };
    for (const Step& step : steps) {
        // Has to be set before the tick, which reads it. The layer stays busy all along, so
        // reaching the length of 60 s holds the clock there and does not change the track.
        rig.audio->position = step.heard;
        rig.tick_at(step.frame_time);
        EXPECT_DOUBLE_EQ(rig.p().track_elapsed, step.expected) << "at " << step.frame_time;
    }
    rig.audio->position = std::nullopt;
    // Moves the clock away from the length so that the fallback can be seen to count: the tick
    // before was at 513.0, so 0.5 s is added to 1.0.
    rig.p().track_elapsed = 1.0;
    rig.tick_at(513.5);
    EXPECT_DOUBLE_EQ(rig.p().track_elapsed, 1.5);
}

TEST(TrackClock, ClockSetForwardAddsTheWholeStepAndMayAdvanceATrackThatCantBeAsked) {
    Rig rig({.start = 500.0, .tracks = 2, .duration = 10});
    rig.start_playing();
    rig.audio->fail("busy");  // the clock decides
    rig.tick_at(500.5);
    ASSERT_EQ(rig.p().current_track_idx, 0);
    // The clock would stand at 0.5 + 99.5 = 100 s, ten lengths of the track, yet one tick moves on
    // by one track and carries nothing over into it.
    rig.tick_at(600.0);
    EXPECT_EQ(rig.p().current_track_idx, 1);
    EXPECT_EQ(rig.p().track_elapsed, 0.0);
    EXPECT_EQ(rig.p().current_fps, 2);  // the early close counts only two ticks
}

TEST(TrackClock, FirstTickAfterAPlayKeyCountsTheWholeStartUp) {
    Rig rig({.start = 700.0, .tracks = 2});
    rig.p().load_track();
    rig.p().handle_key(' ');
    // The 2.5 s run from the rig's start time, since no tick came before to count from.
    rig.tick_at(702.5);
    EXPECT_EQ(rig.p().track_elapsed, 2.5);
}

// ---------------------------------------------------------------------------
// Idle visuals

TEST(IdleVisuals, PausedHeightsApproachTheFloorGeometrically) {
    for (double start : {0.0, 0.9, 0.02, 1.0}) {
        Rig rig({.tracks = 2});
        // Gives each bar its own height. From a start of 0.0, bars 0 to 19 lie below the floor of
        // 0.02 and the later ones from bar 21 above it, so both directions are covered at once.
        for (int i = 0; i < rig.p().num_bars; ++i) rig.p().eq_heights[static_cast<std::size_t>(i)] = start + i * 0.001;
        std::vector<double> before = rig.p().eq_heights;
        for (int k = 1; k <= 40; ++k) {
            rig.tick_at(1000.0 + k * FRAME_DELAY);
            for (std::size_t i = 0; i < before.size(); ++i) {
                const double distance = rig.p().eq_heights[i] - 0.02;
                // Each tick keeps 85 percent of the distance to the floor: a bar at 0.9 is 0.88
                // away, then 0.748, which puts it at 0.768.
                ASSERT_NEAR(distance, (before[i] - 0.02) * 0.85, 1e-12) << "start " << start << " bar " << i;
                // Never overshoots the floor, whichever side it comes from.
                if (std::abs(before[i] - 0.02) > 1e-9) {
                    ASSERT_EQ(distance > 0, before[i] > 0.02);
                }
            }
            before = rig.p().eq_heights;
        }
        EXPECT_EQ(rig.p().eq_heights.size(), 33u);
    }
}

TEST(IdleVisuals, WaveTargetsStayBetweenOneAndFivePercent) {
    Rig rig({.start = 1.7e9, .tracks = 2});
    rig.start_playing();
    double t = 1.7e9;
    // Easing keeps 0.88 of the distance on each tick, so after 300 ticks nothing measurable is
    // left of the start. From then on a bar moves between heights inside the band and cannot leave
    // it.
    for (int k = 0; k < 300; ++k) rig.tick_at(t += FRAME_DELAY);  // forget the start from 0.0
    double lo = 1.0, hi = 0.0;
    for (int k = 0; k < 2000; ++k) {
        rig.tick_at(t += 0.0731);
        for (double h : rig.p().eq_heights) {
            ASSERT_GE(h, 0.01 - 1e-12);
            ASSERT_LE(h, 0.05 + 1e-12);
            lo = std::min(lo, h);
            hi = std::max(hi, h);
        }
    }
    // The wave really moves across most of that band.
    EXPECT_LT(lo, 0.02);
    // The bars trail their targets and so swing less far than these do, which is why 0.02 and 0.04
    // are asked for and not the edges of the band.
    EXPECT_GT(hi, 0.04);
}

TEST(IdleVisuals, WaveEasesTwelvePercentTowardsATravellingSine) {
    Rig rig({.tracks = 2});
    rig.start_playing();
    for (std::size_t i = 0; i < 33; ++i) rig.p().eq_heights[i] = 0.5;
    const double t = 1234.5;
    rig.tick_at(t);
    for (int i = 0; i < 33; ++i) {
        // A target of 0.03, for example, would bring a bar from 0.5 to 0.5 - 0.47 * 0.12 = 0.4436.
        const double expected = 0.5 + (idle_target(t, i) - 0.5) * IDLE_EASING;
        ASSERT_NEAR(rig.p().eq_heights[static_cast<std::size_t>(i)], expected, 1e-12) << i;
    }
    // The wave travels towards bar 0: what bar 4 aims at now, bar 3 aims at
    // 0.4 / 1.8 s later.
    Rig later({.tracks = 2});
    later.start_playing();
    // The same start as in the first rig, so that equal targets give equal heights. The time added
    // is worth one phase step, which makes bar 3's sine argument here the same as bar 4's there.
    for (std::size_t i = 0; i < 33; ++i) later.p().eq_heights[i] = 0.5;
    later.tick_at(t + 0.4 / 1.8);
    EXPECT_NEAR(later.p().eq_heights[3], rig.p().eq_heights[4], 1e-9);
    EXPECT_GT(std::abs(later.p().eq_heights[3] - rig.p().eq_heights[3]), 1e-4) << "the wave did not move";
}

TEST(IdleVisuals, EveryIdleTickScrollsTheWavelineToTheFloor) {
    for (bool playing : {false, true}) {
        Rig rig({.tracks = 2});
        if (playing) rig.start_playing();
        // A rising ramp gives each place its own value, so a shift by one place, or by none, can
        // be told apart.
        for (std::size_t i = 0; i < 33; ++i) rig.p().wave_history[i] = 0.1 + 0.01 * static_cast<double>(i);
        const std::vector<double> before = rig.p().wave_history;

        rig.tick_at(1000.1);
        ASSERT_EQ(rig.p().wave_history.size(), 33u);
        for (std::size_t i = 0; i + 1 < 33; ++i) EXPECT_EQ(rig.p().wave_history[i], before[i + 1]) << i;
        EXPECT_EQ(rig.p().wave_history.back(), HEIGHT_FLOOR);

        // With the tick above these make 33, one for each place, so the last of the starting
        // values has been pushed out.
        for (int k = 2; k <= 33; ++k) rig.tick_at(1000.0 + k * 0.1);
        for (double level : rig.p().wave_history) EXPECT_EQ(level, HEIGHT_FLOOR) << "playing " << playing;
    }
}

// ---------------------------------------------------------------------------
// Choosing between analysis and the idle wave

SampleBuffer loud_sine(std::size_t count) {
    // A 1000 Hz tone at half of full scale, 44100 samples to the second, added one sample at a
    // time through the pointer that extend returns.
    SampleBuffer buf;
    for (std::size_t n = 0; n < count; ++n)
        *buf.extend(1) = (static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / 44100.0)));
    return buf;
}

TEST(VisualMode, MuteOrZeroVolumeSwitchesToTheIdleWaveEvenWithSamples) {
    struct Case {
        const char* name;
        bool muted;
        int volume;
        bool analysis;
    };
    const Case cases[] = {
        {"audible", false, 70, true},
        {"muted", true, 70, false},
        {"volume zero", false, 0, false},
    };
    for (const Case& c : cases) {
        Rig rig({.tracks = 2});
        rig.start_playing();
        give_samples(rig.p(), loud_sine(44100 * 3));
        rig.p().is_muted = c.muted;
        rig.p().volume = c.volume;
        // Half a second in lies well inside the three seconds of samples, so it is the mute or the
        // volume that decides, not a lack of sound to analyse.
        rig.p().track_elapsed = 0.5;
        for (double& h : rig.p().eq_heights) h = 0.5;

        const double t = 1000.0 + FRAME_DELAY;
        rig.tick_at(t);

        // Two signs are needed. A floor level at the end of the waveline is also what a paused
        // player leaves, while bar 7 tells the idle wave from that decay by its exact height after
        // one step from 0.5.
        const bool idle_wave = rig.p().wave_history.back() == HEIGHT_FLOOR &&
                               std::abs(rig.p().eq_heights[7] - (0.5 + (idle_target(t, 7) - 0.5) * IDLE_EASING)) < 1e-12;
        EXPECT_EQ(idle_wave, !c.analysis) << c.name;
        if (c.analysis) {
            EXPECT_GT(rig.p().wave_history.back(), 0.5) << c.name;  // a loud level, not the floor
        }
    }
}

TEST(VisualMode, PausedWithSamplesDecays) {
    Rig rig({.tracks = 2});
    // Loaded but not started, so the player stays paused with samples at hand.
    rig.p().load_track();
    give_samples(rig.p(), loud_sine(44100 * 3));
    rig.p().track_elapsed = 0.5;
    for (double& h : rig.p().eq_heights) h = 0.5;
    rig.tick_at(1000.1);
    EXPECT_EQ(rig.p().wave_history.back(), HEIGHT_FLOOR);
    // One step of decay with the same factor as without samples: 0.5 - 0.48 * 0.15 = 0.428 for
    // each bar, so the analysis had no part in it.
    for (double h : rig.p().eq_heights) EXPECT_NEAR(h, 0.5 + (HEIGHT_FLOOR - 0.5) * DECAY_EASING, 1e-12);
}

}  // namespace
