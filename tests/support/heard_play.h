#pragma once

// Waits and checks for the real player playing the sweep to a sound server
// whose sink a recorder hears: when the sound is heard, that the frames kept
// their pace, showed the track and the badge chosen and held the timer while
// the sound was away, and that Q ends the player at once.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/frame_watch.h"
#include "support/sweep_audio.h"

inline constexpr int MIN_FPS = 24;                // the readout of a loop that holds its 30 frames a second
inline constexpr double LONGEST_FRAME_GAP = 0.3;  // between two frames, with room for a busy machine
inline constexpr double QUIT_WITHIN = 1.0;

inline SteadyTime after_seconds(SteadyTime t, double s) {
    return t + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
}

// Sends `key` and reads the terminal until a frame shows `badge`.
inline bool press_and_see(FrameWatch& watch, const char* key, const std::string& badge, double timeout_s = 3) {
    watch.session().send(key);
    return watch.run_until_frame([&](const SeenFrame& f) { return f.badge == badge; }, timeout_s);
}

// Reads the terminal until the recording has carried the sweep past `position`.
inline bool wait_heard_past(FrameWatch& watch, const Recording& r, double position, double timeout_s = 8) {
    return watch.run_until(
        [&] {
            const auto p = r.heard_now();
            return p && *p >= position;
        },
        timeout_s);
}

// The first sound the recording got after `after`, waiting for it.
inline std::optional<Heard> wait_first_heard(FrameWatch& watch, const Recording& r, SteadyTime after,
                                             double timeout_s = 8) {
    std::size_t from = r.bytes_at(after) / 4;
    std::optional<Heard> found;
    auto next_look = SteadyClock::now();
    watch.run_until(
        [&] {
            if (SteadyClock::now() < next_look) return false;
            next_look = after_seconds(SteadyClock::now(), 0.02);
            found = r.first_heard_from(from);
            return found.has_value();
        },
        timeout_s);
    return found;
}

// No frame came later than LONGEST_FRAME_GAP after the one before, from
// `from` to `to`: the loop never waited on anything, whatever its pace on a
// busy machine.
inline void expect_never_frozen(const FrameWatch& watch, SteadyTime from, SteadyTime to) {
    const auto frames = watch.between(from, to);
    ASSERT_FALSE(frames.empty()) << "no frame at all";
    double longest = 0;
    for (std::size_t i = 1; i < frames.size(); ++i)
        if (frames[i].timed && frames[i - 1].timed)
            longest = std::max(longest, std::chrono::duration<double>(frames[i].at - frames[i - 1].at).count());
    EXPECT_LE(longest, LONGEST_FRAME_GAP) << "no frame for this long";
    // A loop that stopped for good shows no frame near the end.
    EXPECT_LE(std::chrono::duration<double>(to - frames.back().at).count(), LONGEST_FRAME_GAP + 0.2)
        << "the frames stopped";
}

// The loop kept its pace from `from` to `to`, by its own readout and by the
// frames' arrival.
inline void expect_frame_rate(const FrameWatch& watch, SteadyTime from, SteadyTime to) {
    const auto frames = watch.between(from, to);
    ASSERT_FALSE(frames.empty()) << "no frame at all";
    int lowest_fps = 1000;
    double longest = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].fps >= 0) lowest_fps = std::min(lowest_fps, frames[i].fps);
        if (i > 0 && frames[i].timed && frames[i - 1].timed)
            longest = std::max(longest, std::chrono::duration<double>(frames[i].at - frames[i - 1].at).count());
    }
    const double span = std::chrono::duration<double>(to - from).count();
    EXPECT_GE(lowest_fps, MIN_FPS) << "the FPS readout fell";
    EXPECT_LE(longest, LONGEST_FRAME_GAP) << "no frame for this long";
    EXPECT_GE(static_cast<double>(frames.size()), span * MIN_FPS) << "frames over " << span << " s";
}

// Every frame since `shown` shows `title`, and from `from` to `to` the badge
// the user chose.
inline void expect_track_and_badge(const FrameWatch& watch, SteadyTime shown, SteadyTime from, SteadyTime to,
                                   const std::string& title, const std::string& badge) {
    std::vector<std::string> wrong;
    for (const SeenFrame& f : watch.between(shown, SteadyClock::now())) {
        if (f.title != title) wrong.push_back("the title changed to " + f.title);
        if (f.at >= from && f.at <= to && f.badge != badge) wrong.push_back("the badge changed to " + f.badge);
    }
    EXPECT_TRUE(wrong.empty()) << first_of(wrong);
}

// While the sound was away, the timer stayed where it will resume; a
// second is allowed for noticing the loss.
inline void expect_timer_held(const FrameWatch& watch, SteadyTime from, SteadyTime to, double stopped_at,
                              double tolerance) {
    std::vector<std::string> wrong;
    for (const SeenFrame& f : watch.between(from, to))
        if (f.elapsed > stopped_at + 1 + tolerance)
            wrong.push_back("timer " + std::to_string(f.elapsed) + " s, the sound stopped at " +
                            std::to_string(stopped_at) + " s");
    EXPECT_TRUE(wrong.empty()) << "the timer ran on without sound:" << first_of(wrong);
}

inline void expect_quit_at_once(PtySession& s) {
    const auto pressed = SteadyClock::now();
    const int status = quit(s);
    EXPECT_LE(seconds_since(pressed), QUIT_WITHIN) << "Q did not end the player at once";
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
