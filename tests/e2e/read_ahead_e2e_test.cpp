// A track on slow storage: the real player reads its file through a
// preloaded library that makes the file's reads stall, plays through the
// real SDL2_mixer on SDL's disk driver, and the frames and the recorded
// output show whether the sound or the screen ever waited for the disk.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/disk_audio_session.h"
#include "support/encoded_audio.h"
#include "support/frame_watch.h"
#include "support/session_bus.h"

namespace {

// The player with reads of `file` stalled as `stalls` says, from when the
// file at `trigger` appears.
std::map<std::string, std::string> stalling_env(const PlayerHome& h, const std::string& file,
                                                const std::string& trigger, const std::map<std::string, std::string>& stalls) {
    auto env = disk_audio_env(h);
    env["LD_PRELOAD"] = ORVANE_STALL_READS;
    env["STALL_READS_FILE"] = file;
    env["STALL_READS_WHEN"] = trigger;
    env["STALL_READS_LOG"] = h.root / "stalls.log";
    for (const auto& [k, v] : stalls) env[k] = v;
    // A sanitizer build's runtime would refuse to come after the preloaded library.
#ifdef __SANITIZE_ADDRESS__
    env["ASAN_OPTIONS"] += env["ASAN_OPTIONS"].empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
#endif
    return env;
}

void arm(const std::string& trigger) { std::ofstream(trigger) << "now\n"; }

// The stalled reads the library noted: how long each waited, in ms.
std::vector<long long> stalled_reads(const PlayerHome& h) {
    std::vector<long long> waits;
    std::ifstream f(h.root / "stalls.log");
    long long at = 0, thread = 0, waited = 0;
    while (f >> at >> thread >> waited) waits.push_back(waited);
    return waits;
}

auto titled(const std::string& title) {
    return [title](const std::string& f) { return now_playing_title(f) == title; };
}

std::size_t intervals_over(const std::vector<double>& times, double from, double to, double limit) {
    std::size_t n = 0;
    double previous = -1;
    for (const double t : times) {
        if (t < from || t > to) continue;
        if (previous >= 0 && t - previous > limit) ++n;
        previous = t;
    }
    return n;
}

// The longest interval between two frames the watch read, the later after `from`.
double longest_frame_interval_after(const FrameWatch& watch, SteadyClock::time_point from) {
    double longest = 0;
    const auto& frames = watch.frames();
    for (std::size_t i = 1; i < frames.size(); ++i)
        if (frames[i].at > from) longest = std::max(longest, std::chrono::duration<double>(frames[i].at - frames[i - 1].at).count());
    return longest;
}

TEST(ReadAhead, ReadsThatStall400MsEvery3SecondsLeaveNoGapInTheSoundNorInTheFrames) {
    PlayerHome h;
    // Longer than the decoder holds ahead, so it keeps reading as it plays.
    write_tone_wav(h.track("a_tone.wav"), 440, 90, 0.5);
    const std::string trigger = h.root / "go";
    auto s = start_player(stalling_env(h, "a_tone.wav", trigger, {{"STALL_READS_MS", "400"}, {"STALL_READS_EVERY_MS", "3000"}}));
    ASSERT_TRUE(wait_frame(*s, titled("a_tone"), 10)) << "no dashboard";
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));

    Timeline line(*s, h.output);
    line.run_for(0.5);
    arm(trigger);
    const double from = line.now();
    line.run_for(13);
    const double to = line.now();
    const std::string frame = last_complete_frame(s->raw_output());
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto stalls = stalled_reads(h);
    const auto long_ones = std::count_if(stalls.begin(), stalls.end(), [](long long ms) { return ms >= 350; });
    ASSERT_GE(long_ones, 3) << "the track's reads did not stall: nothing was shown";
    EXPECT_TRUE(has(frame, "[PLAYING]") && titled("a_tone")(frame));
    // Each stall was 400 ms: a read of it in the audio callback leaves a
    // hole that long in the output, and a frame that waited for that
    // callback as long. What is left is the machine's own scheduling, which
    // on a loaded machine reaches 300 ms without any stall.
    const std::size_t slow_frames = intervals_over(line.frame_times, from, to, 0.05);
    std::printf("[ stalls   ] %ld stalled reads; %zu of %zu frame intervals over 50 ms\n", static_cast<long>(long_ones),
                slow_frames, line.frames_between(from, to));
    EXPECT_LE(Timeline::longest_gap(line.frame_times, from, to), 0.35) << "a frame waited for the disk";
    EXPECT_LE(Timeline::longest_gap(line.write_times, from, to), 0.35) << "the sound waited for the disk";
    EXPECT_GE(line.frames_between(from, to), static_cast<std::size_t>((to - from) * 20));
    EXPECT_LE(longest_silence_between_sounds(h.output), 0.1) << "a gap in the recorded sound";
}

// The player playing a_first.wav, then N to `file` once its reads go as
// `stalls` says.
struct NextToASlowTrack {
    std::unique_ptr<PtySession> s;
    std::unique_ptr<Timeline> line;
    double sent = 0;  // when N was sent, on the line's clock
};

void play_then_next(PlayerHome& h, const std::string& file, const std::map<std::string, std::string>& stalls,
                    NextToASlowTrack& run) {
    write_tone_wav(h.track("a_first.wav"), 440, 30, 0.5);
    const std::string trigger = h.root / "go";
    run.s = start_player(stalling_env(h, file, trigger, stalls));
    ASSERT_TRUE(wait_frame(*run.s, titled("a_first"), 10)) << "no dashboard";
    run.s->send(" ");
    ASSERT_TRUE(wait_frame(*run.s, shows("[PLAYING]"), 3));
    run.line = std::make_unique<Timeline>(*run.s, h.output);
    run.line->run_for(0.5);
    arm(trigger);
    run.sent = run.line->now();
    run.s->send("n");
}

// N to a track whose first reads stall, or whose open and stat stall with
// them (a share that stopped answering holds them all): the title shows at
// once, no frame waits, and the track starts by itself once they answer.
TEST(ReadAhead, ATrackWhoseFirstReadsStallIsLoadedWithoutHoldingAFrame) {
    struct Case {
        const char* name;
        const char* stall_ms;
        bool opens;
    };
    for (const Case& c : {Case{"reads, 2 s", "2000", false}, Case{"open, stat and reads, 6 s", "6000", true}}) {
        SCOPED_TRACE(c.name);
        PlayerHome h;
        write_tone_wav(h.track("b_slow.wav"), 660, 30, 0.5);
        std::map<std::string, std::string> stalls = {{"STALL_READS_MS", c.stall_ms}, {"STALL_READS_EVERY_MS", "0"}};
        if (c.opens) stalls["STALL_READS_OPENS"] = "1";
        NextToASlowTrack run;
        ASSERT_NO_FATAL_FAILURE(play_then_next(h, "b_slow.wav", stalls, run));
        auto& s = run.s;
        Timeline& line = *run.line;
        const double sent = run.sent;
        const double shown = line.run_until(titled("b_slow"), 3);
        ASSERT_GE(shown, 0) << "N never showed the slow track";
        EXPECT_LE(shown - sent, 0.35) << "the title waited for the disk";
        line.run_for(std::stod(c.stall_ms) / 1000 + 1.5);
        const double to = line.now();
        const std::string frame = last_complete_frame(s->raw_output());
        const int status = quit(*s);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        const auto stalls_seen = stalled_reads(h);
        ASSERT_FALSE(stalls_seen.empty()) << "the slow track's reads did not stall: nothing was shown";
        EXPECT_LE(Timeline::longest_gap(line.frame_times, sent, to), 0.35) << "a frame waited for the disk";
        EXPECT_TRUE(titled("b_slow")(frame) && has(frame, "[PLAYING]")) << "the slow track was passed over";
        // Its sound came once its reads answered, and then played on.
        const auto samples = read_s16(h.output);
        const std::size_t last_second = samples.size() - seconds_of_output(1.0) / 2;
        EXPECT_GT(rms_of(samples, last_second, samples.size()), 0.2) << "the slow track never sounded";
    }
}

// A share far away, every read of the file taking a tenth of a second: the
// FLAC reader reads all of a file's metadata as it opens it, and a cover of
// 3 MB ends well past the first megabyte the read-ahead holds before that.
TEST(ReadAhead, AFlacWithALargeCoverOnASlowShareIsOpenedWithoutHoldingAFrame) {
    PlayerHome h;
    const std::string cover = h.root / "cover.png";
    ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                         "nullsrc=s=1100x1100,geq=random(1)*255:random(2)*255:random(3)*255", "-frames:v", "1", cover}),
              0);
    ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                         "anoisesrc=r=96000:a=0.4:d=40,aformat=channel_layouts=stereo", "-i", cover, "-map", "0:a",
                         "-map", "1:v", "-c:a", "flac", "-c:v", "copy", "-disposition:v", "attached_pic",
                         h.track("b_covered.flac")}),
              0);
    NextToASlowTrack run;
    ASSERT_NO_FATAL_FAILURE(play_then_next(h, "b_covered.flac", {{"STALL_READS_EACH_MS", "100"}}, run));
    auto& s = run.s;
    Timeline& line = *run.line;
    const double sent = run.sent;
    ASSERT_GE(line.run_until(titled("b_covered"), 3), 0) << "N never showed the slow track";
    // Its sound comes once the reads it opens by have answered, and plays on.
    const double sounding =
        line.run_until([](const std::string& f) { return titled("b_covered")(f) && has(f, "Time   : 00:02"); }, 20);
    const double to = line.now();
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(sounding, 0) << "the slow track never played";
    ASSERT_GE(stalled_reads(h).size(), 20u) << "the reads were not slowed: nothing was shown";
    const double longest = Timeline::longest_gap(line.frame_times, sent, to);
    std::printf("[ slow     ] N to 0:02 of the covered track %.2f s; longest frame interval %.0f ms\n", sounding - sent,
                longest * 1000);
    EXPECT_LE(longest, 0.35) << "a frame waited for the disk";
}

// Reads frames until the timer has shown the same second for `seconds`:
// that second, or -1 when it never stood within `timeout_s`.
int timer_standing(FrameWatch& watch, double seconds, double timeout_s) {
    int shown = -1;
    SteadyClock::time_point since = SteadyClock::now();
    const bool stood = watch.run_until(
        [&] {
            const SeenFrame* f = watch.last();
            if (!f) return false;
            if (f->elapsed != shown) {
                shown = f->elapsed;
                since = f->at;
            }
            return seconds_since(since) > seconds;
        },
        timeout_s);
    return stood ? shown : -1;
}

// A high-rate file, as the one whose reads once used up the most of what was held ahead.
void write_high_rate_tone(const std::string& path, double seconds) { write_tone_wav(path, 440, seconds, 0.5, 2, 192000); }

// A 192 kHz tone and a track after it, whose reads stall once for `stall_ms`
// from the arming of `trigger` on.
std::unique_ptr<PtySession> start_with_one_long_stall(PlayerHome& h, const std::string& trigger, const char* stall_ms) {
    write_high_rate_tone(h.track("a_tone.wav"), 60);
    write_tone_wav(h.track("b_next.wav"), 660, 20, 0.5);
    return start_player(stalling_env(h, "a_tone.wav", trigger, {{"STALL_READS_MS", stall_ms}, {"STALL_READS_EVERY_MS", "0"}}));
}

// Space once the tone is shown, then the stall armed a second into its play.
void play_then_stall(FrameWatch& watch, PtySession& s, const std::string& trigger) {
    ASSERT_TRUE(watch.run_until_frame([](const SeenFrame& f) { return f.title == "a_tone"; }, 10)) << "no dashboard";
    s.send(" ");
    ASSERT_TRUE(watch.run_until_frame([](const SeenFrame& f) { return f.badge == "[PLAYING]" && f.elapsed >= 1; }, 5));
    arm(trigger);
}

TEST(ReadAhead, StorageThatStopsAnsweringHoldsTheSoundAndTheClockButNeverTheFramesOrQ) {
    PlayerHome h;
    const std::string trigger = h.root / "go";
    auto s = start_with_one_long_stall(h, trigger, "30000");
    FrameWatch watch(*s);
    ASSERT_NO_FATAL_FAILURE(play_then_stall(watch, *s, trigger));
    const auto stopped = SteadyClock::now();

    // What was read ahead plays on; then the timer stands with the sound.
    const int last_elapsed = timer_standing(watch, 2.5, 22);
    ASSERT_GE(last_elapsed, 0) << "the timer never stopped while the storage did not answer";
    const std::size_t output_then = output_size(h.output);
    const auto standing = SteadyClock::now();
    watch.run_for(1.5);
    EXPECT_GE(seconds_since(stopped), 6) << "what was decoded ahead held less than it should";
    const auto frames = watch.between(standing, SteadyClock::now());
    EXPECT_GE(frames.size(), 30u) << "the frames slowed down";
    for (const SeenFrame& f : frames) {
        EXPECT_EQ(f.title, "a_tone") << "a stalled track was taken for its end";
        EXPECT_EQ(f.badge, "[PLAYING]");
        EXPECT_EQ(f.elapsed, last_elapsed) << "the clock ran on without the sound";
    }
    // Silence while the decoder waits: nothing old is played again, nothing skipped.
    EXPECT_LT(output_rms(h.output, output_then + KEY_MARGIN, output_size(h.output)), SILENCE_RMS)
        << "the device played on";
    EXPECT_LE(longest_frame_interval_after(watch, stopped), 0.35) << "a frame waited for the disk";

    // The read is still stuck: Q ends the player at once all the same.
    const auto pressed = SteadyClock::now();
    const int status = quit(*s);
    EXPECT_LE(seconds_since(pressed), 1.0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(ends_with(s->screen_text(), CLOSING));
}

TEST(ReadAhead, SoundHeldForTheDiskGoesOnFromWhereItStoppedOnceTheReadsAnswer) {
    PlayerHome h;
    const std::string trigger = h.root / "go";
    auto s = start_with_one_long_stall(h, trigger, "16000");
    FrameWatch watch(*s);
    ASSERT_NO_FATAL_FAILURE(play_then_stall(watch, *s, trigger));
    const auto armed = SteadyClock::now();

    // The timer stands until the stall ends, then runs on from there.
    const int held_at = timer_standing(watch, 2, 20);
    ASSERT_GE(held_at, 0) << "the timer never stopped while the storage did not answer";
    EXPECT_LE(seconds_since(armed), 15) << "held for less time than the stall lasted: the test shows nothing";
    ASSERT_TRUE(watch.run_until_frame([&](const SeenFrame& f) { return f.elapsed >= held_at + 2; }, 20))
        << "the sound did not come back once the reads answered";
    EXPECT_GE(seconds_since(armed), 16) << "the timer moved on while the reads still stalled";
    const SeenFrame after = *watch.last();
    EXPECT_EQ(after.title, "a_tone");
    EXPECT_EQ(after.badge, "[PLAYING]");
    EXPECT_LE(after.elapsed, held_at + 3) << "the sound skipped ahead";
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The sound went on where it stopped: all that was played is one
    // continuous stretch of the tone, silence only while it was held.
    EXPECT_NEAR(sounding_seconds(h.output), after.elapsed, 2.0);
}

// A seek in a FLAC file reads the file to find the place. Noise at 96 kHz
// takes 16 MB a minute, so 45 s in is far past what was read ahead.
class SeekOnStalledStorage : public ::testing::Test {
protected:
    void start(const char* stall_ms) {
        ASSERT_TRUE(encode_all({{h.track("a_noise.flac"),
                                 {"-f", "lavfi", "-i", "anoisesrc=r=96000:a=0.4:d=60,aformat=channel_layouts=stereo[out0]"},
                                 {"-c:a", "flac"}}}));
        auto env = stalling_env(h, "a_noise.flac", trigger, {{"STALL_READS_MS", stall_ms}, {"STALL_READS_EVERY_MS", "0"}});
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        s = start_player(env);
        watch.emplace(*s);
        ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.title == "a_noise"; }, 10)) << "no dashboard";
        ASSERT_TRUE(wait_for_name({s.get()}, bus, "org.mpris.MediaPlayer2.orvane")) << "the player did not take its name";
        s->send(" ");
        ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.badge == "[PLAYING]" && f.elapsed >= 1; }, 5));
    }
    // Stalls the storage, then asks for 0:45; when the call was answered.
    SteadyClock::time_point seek_into_the_stall() {
        arm(trigger);
        watch->run_for(0.2);
        const auto out = watch->run_client(bus, {"busctl", "--user", "call", "org.mpris.MediaPlayer2.orvane",
                                                 "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player",
                                                 "SetPosition", "ox", "/org/orvane/track/0", "45000000"});
        EXPECT_TRUE(out.has_value()) << "SetPosition got no answer";
        return SteadyClock::now();
    }

    PlayerHome h;
    PrivateSessionBus bus;
    const std::string trigger = h.root / "go";
    std::unique_ptr<PtySession> s;
    std::optional<FrameWatch> watch;
};

TEST_F(SeekOnStalledStorage, HoldsTheSoundAtTheNewPlaceUntilTheReadsAnswerButNeverTheFrames) {
    ASSERT_NO_FATAL_FAILURE(start("3000"));
    const auto asked = seek_into_the_stall();
    // The timer shows where the sound is going at once, and stands there.
    ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.elapsed == 45; }, 1)) << "the seek was not shown";
    watch->run_for(2);
    for (const SeenFrame& f : watch->between(asked + std::chrono::milliseconds(500), SteadyClock::now())) {
        EXPECT_EQ(f.badge, "[PLAYING]");
        EXPECT_EQ(f.elapsed, 45) << "the clock ran on without the sound";
    }
    // Once the reads answer, the sound goes on from there.
    ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.elapsed >= 47; }, 8)) << "the sound never came back";
    EXPECT_LE(watch->last()->elapsed, 49) << "the sound did not go on from the seek";
    const auto stalls = stalled_reads(h);
    EXPECT_TRUE(std::any_of(stalls.begin(), stalls.end(), [](long long ms) { return ms >= 1500; }))
        << "no read waited long for the stall: the test shows nothing";
    EXPECT_LE(longest_frame_interval_after(*watch, asked - std::chrono::milliseconds(300)), 0.35) << "a frame waited for the disk";
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto samples = read_s16(h.output);
    EXPECT_GT(rms_of(samples, samples.size() - seconds_of_output(0.5) / 2, samples.size()), 0.05) << "no sound after the seek";
}

TEST_F(SeekOnStalledStorage, NextWhileTheSeekWaitsPlaysTheNextTrackOnceTheReadsAnswer) {
    write_tone_wav(h.track("b_next.wav"), 660, 20, 0.5);
    ASSERT_NO_FATAL_FAILURE(start("3000"));
    const auto asked = seek_into_the_stall();
    ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.elapsed == 45; }, 1)) << "the seek was not shown";
    s->send("n");
    ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.title == "b_next"; }, 0.5)) << "N waited for the disk";
    ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.title == "b_next" && f.elapsed >= 2; }, 8))
        << "the next track never played";
    EXPECT_EQ(watch->last()->badge, "[PLAYING]");
    EXPECT_LE(longest_frame_interval_after(*watch, asked - std::chrono::milliseconds(300)), 0.35) << "a frame waited for the disk";
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SeekOnStalledStorage, QEndsThePlayerAtOnceWhileTheSeekStillWaitsOnTheDisk) {
    ASSERT_NO_FATAL_FAILURE(start("30000"));
    seek_into_the_stall();
    ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.elapsed == 45; }, 1)) << "the seek was not shown";
    watch->run_for(1);
    const auto pressed = SteadyClock::now();
    const int status = quit(*s);
    EXPECT_LE(seconds_since(pressed), 1.0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(ends_with(s->screen_text(), CLOSING));
}

}  // namespace
