// Nothing the player waits for may stop the screen or the sound: track
// changes onto and off an .m4a and the automatic advance, all with the real
// SDL2_mixer on SDL's disk driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/disk_audio_session.h"

namespace {

void encode_m4a(const PlayerHome& h, const std::string& name, double freq, double seconds) {
    const std::string wav = h.root / "source.wav";
    write_tone_wav(wav, freq, seconds, 0.5);
    ASSERT_EQ(run_quiet({"ffmpeg", "-y", "-i", wav, "-codec:a", "aac", "-b:a", "128k", h.track(name)}), 0)
        << "ffmpeg could not encode " << name;
}

auto titled(const std::string& title) {
    return [title](const std::string& f) { return now_playing_title(f) == title; };
}

// The player on a folder whose first track is `first`, playing it.
std::unique_ptr<PtySession> start_playing(const std::map<std::string, std::string>& env, const std::string& first) {
    auto s = start_player(env);
    if (!wait_frame(*s, titled(first), 10)) return nullptr;
    s->send(" ");
    if (!wait_frame(*s, shows("[PLAYING]"), 3)) return nullptr;
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TEST(NoStall, NextOntoAnM4aDrawsItsTitleWithinACoupleOfFrames) {
    PlayerHome h;
    write_tone_wav(h.track("a_tone.wav"), 440, 30, 0.5);
    ASSERT_NO_FATAL_FAILURE(encode_m4a(h, "b_tone.m4a", 660, 30));
    auto s = start_playing(disk_audio_env(h), "a_tone");
    ASSERT_TRUE(s) << "no dashboard, or Space did not start a_tone";

    Timeline line(*s, h.output);
    std::vector<double> onto_m4a;
    double longest_gap = 0;
    for (int i = 0; i < 4; ++i) {
        for (const auto& [key, title] : {std::pair{"n", "b_tone"}, std::pair{"p", "a_tone"}}) {
            line.run_for(0.4);
            const double sent = line.now();
            s->send(key);
            const double shown = line.run_until(titled(title), 5);
            ASSERT_GE(shown, 0) << key << " never showed " << title;
            if (std::string(title) == "b_tone") onto_m4a.push_back(shown - sent);
            line.run_for(0.3);
            longest_gap = std::max(longest_gap, Timeline::longest_gap(line.frame_times, sent - 0.1, line.now()));
        }
    }
    EXPECT_TRUE(has(last_complete_frame(s->raw_output()), "[PLAYING]"));
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A couple of frames, with room for a busy machine; waiting for ffmpeg's
    // first PCM took 230 ms and more.
    EXPECT_LE(median(onto_m4a), 0.15) << "N onto the .m4a, median";
    EXPECT_LE(longest_gap, 0.3) << "no frame for this long around a track change";
}

TEST(NoStall, AutomaticAdvanceOntoAnM4aAndOffItKeepsFeedingTheDevice) {
    PlayerHome h;
    write_tone_wav(h.track("a_first.wav"), 440, 1.5, 0.5);
    ASSERT_NO_FATAL_FAILURE(encode_m4a(h, "b_middle.m4a", 660, 1.5));
    write_tone_wav(h.track("c_last.wav"), 550, 1.5, 0.5);
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, titled("a_first"), 10));

    Timeline line(*s, h.output);
    s->send(" ");
    ASSERT_GE(line.run_until(shows("[PLAYING]"), 3), 0);
    const double first_change = line.run_until(titled("b_middle"), 5);
    ASSERT_GE(first_change, 0);
    const double second_change = line.run_until(titled("c_last"), 5);
    ASSERT_GE(second_change, 0);
    line.run_for(0.5);
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The disk driver writes one 2048-frame buffer every 46 ms while it is
    // fed; waiting for a decoder under the device's lock left 95-200 ms
    // holes. The bound leaves a busy machine room for some scheduling delay.
    for (const double change : {first_change, second_change}) {
        EXPECT_LE(Timeline::longest_gap(line.write_times, change - 0.5, change + 0.5), 0.12)
            << "a hole in the output around the change at " << change << " s";
    }
    // All of the first two tracks and the start of the last were heard.
    EXPECT_GE(sounding_seconds(h.output), 3.2);
}

}  // namespace
