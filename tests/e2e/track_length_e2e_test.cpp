// Real lengths and real ends: what the player shows for a track once it is
// loaded, when it moves on, and which folder entries it lists at all.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/disk_audio_session.h"

namespace {

// Encodes a tone of `seconds` with ffmpeg; `codec` is the rest of its arguments.
void encode_tone(const PlayerHome& h, const std::string& out, double seconds, double amplitude,
                 const std::vector<std::string>& codec) {
    const std::string wav = h.root / "source.wav";
    write_tone_wav(wav, 440, seconds, amplitude);
    std::vector<std::string> args = {"ffmpeg", "-y", "-i", wav};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(out);
    ASSERT_EQ(run_quiet(args), 0) << "ffmpeg could not encode " << out;
}

struct Mp3Case {
    const char* name;
    const char* bitrate;
    int estimate;  // what the size rule gives the 12-second file
};
void PrintTo(const Mp3Case& c, std::ostream* os) { *os << c.name; }

class Mp3Length : public ::testing::TestWithParam<Mp3Case> {};

// A length guessed from the size either cut the song (64 kb/s) or ran on in
// silence after it (320 kb/s); the player now shows 12 s and plays all of it.
TEST_P(Mp3Length, ShowsTheRealLengthAndMovesOnWhenTheSoundEnds) {
    const Mp3Case& c = GetParam();
    PlayerHome h;
    constexpr double amplitude = 0.5;
    ASSERT_NO_FATAL_FAILURE(encode_tone(h, h.track("a_song.mp3"), 12, amplitude,
                                        {"-codec:a", "libmp3lame", "-b:a", c.bitrate}));
    struct stat st {};
    ASSERT_EQ(::stat(h.track("a_song.mp3").c_str(), &st), 0);
    ASSERT_EQ(std::max<long long>(10, st.st_size / 20000), c.estimate) << "the fixture's size estimate";
    write_tone_wav(h.track("b_next.wav"), 660, 3, 0.0);  // silent, so nothing else can fill the song's end

    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, shows("00:00 / 00:12"), 10)) << "the loaded track should show its real length";
    const std::size_t mark = output_size(h.output);
    const auto pressed = SteadyClock::now();
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "b_next"; }, 20));
    const double waited = seconds_since(pressed);
    ASSERT_TRUE(wait_frame(*s, shows("00:03"), 5)) << "the next track shows its own length";
    s->read_for(0.5);
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_GE(waited, 11.8) << "moved on before the sound ended";
    EXPECT_LE(waited, 13.5) << "ran on after the sound ended";
    // The last second of the song is heard, where the 10-second estimate
    // used to cut it off. A 64 kb/s encoding keeps the tone within a few
    // per cent of its level.
    const double rms = output_rms(h.output, mark + seconds_of_output(10.5), mark + seconds_of_output(11.5));
    EXPECT_GT(rms, 0.8 * expected_rms(amplitude, 70)) << "RMS " << rms << " late in the song";
}

INSTANTIATE_TEST_SUITE_P(Bitrates, Mp3Length,
                         ::testing::Values(Mp3Case{"Kbps320", "320k", 24}, Mp3Case{"Kbps64", "64k", 10}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(TrackLength, OggAndM4aShowTheirRealLengthOnceLoaded) {
    PlayerHome h;
    ASSERT_NO_FATAL_FAILURE(encode_tone(h, h.track("a_clip.ogg"), 9, 0.3, {"-codec:a", "libvorbis"}));
    ASSERT_NO_FATAL_FAILURE(encode_tone(h, h.track("b_clip.m4a"), 7, 0.3, {"-codec:a", "aac"}));
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(
        *s, [](const std::string& f) { return now_playing_title(f) == "a_clip" && has(f, "00:00 / 00:09"); }, 10))
        << "an .ogg used to show 03:00";
    s->send("n");
    ASSERT_TRUE(wait_frame(
        *s, [](const std::string& f) { return now_playing_title(f) == "b_clip" && has(f, "00:00 / 00:07"); }, 10))
        << "an .m4a used to show 03:00";
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TrackLength, AFifoWithAnAudioNameIsNotListedAndThePlayerStaysResponsive) {
    PlayerHome h;
    ASSERT_EQ(::mkfifo(h.track("a_pipe.mp3").c_str(), 0644), 0);
    write_tone_wav(h.track("b_song.wav"), 440, 3, 0.3);
    write_tone_wav(h.track("c_song.wav"), 440, 3, 0.3);
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(
        *s, [](const std::string& f) { return marked_track_number(f) == 1 && now_playing_title(f) == "b_song"; }, 10));
    EXPECT_FALSE(has(last_complete_frame(s->raw_output()), "a_pipe"));
    for (const auto& [key, title] : {std::pair{"n", "c_song"}, std::pair{"n", "b_song"}, std::pair{"p", "c_song"}}) {
        s->send(key);
        ASSERT_TRUE(wait_frame(*s, [&](const std::string& f) { return now_playing_title(f) == title; }, 3))
            << "'" << key << "' should select " << title;
    }
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A track that can't be played is passed over in the next frame, not played
// in silence for its estimate (180 s for an .ogg).
TEST(TrackLength, BrokenTrackWhilePlayingIsPassedOverAtOnce) {
    PlayerHome h;
    constexpr double amplitude = 0.5;
    write_tone_wav(h.track("a_first.wav"), 440, 1, amplitude);
    write_random_bytes(h.track("b_broken.ogg"), 64 * 1024);
    write_tone_wav(h.track("c_third.wav"), 660, 2, amplitude);
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, shows("00:00 / 00:01"), 10));

    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));
    const std::size_t mark = s->raw_output().size();
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "c_third"; }, 5));
    EXPECT_TRUE(has(last_complete_frame(s->raw_output()), "[PLAYING]"));
    std::size_t broken_frames = 0;
    for (const std::string& f : s->frames())
        if (now_playing_title(without_sgr(f)) == "b_broken") ++broken_frames;
    EXPECT_LE(broken_frames, 2u) << "the broken track stayed on the screen";
    EXPECT_GT(s->raw_output().size(), mark);
    s->read_for(0.8);
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A WAV to WAV advance alone leaves up to a device buffer and a frame of
    // silence; the skip adds one frame more.
    EXPECT_LE(longest_silence_between_sounds(h.output), 0.25);
    EXPECT_GT(sounding_seconds(h.output), 1.5) << "both good tracks were heard";
}

// With nothing playable the player stays paused, still drawing.
TEST(TrackLength, PlaylistOfOnlyBrokenFilesStaysPausedAndSpaceMovesPastEach) {
    PlayerHome h;
    // Not audio at all: the decoder gives up on each.
    for (const char* name : {"a_junk.m4a", "b_junk.m4a", "c_junk.m4a"}) write_random_bytes(h.track(name), 32 * 1024);
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return marked_track_number(f) == 1 && has(f, "[PAUSED]"); }, 10));
    s->read_for(1.0);

    // Each file is refused at its load: Space tries the first again and
    // leaves the next one selected, stopped, as for any file that can't play.
    Timeline line(*s, h.output);
    s->send(" ");
    const double stopped =
        line.run_until([](const std::string& f) { return has(f, "[PAUSED]") && marked_track_number(f) == 2; }, 5);
    ASSERT_GE(stopped, 0) << "Space did not move on past the first file";
    line.run_for(1.5);
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_TRUE(has(last_complete_frame(s->raw_output()), "[PAUSED]"));
    EXPECT_EQ(marked_track_number(last_complete_frame(s->raw_output())), 2);
    const double end = line.now();
    EXPECT_GE(line.frames_between(0, end), static_cast<std::size_t>(end * 20)) << "about 30 frames a second";
    EXPECT_LE(Timeline::longest_gap(line.frame_times, 0, end), 0.5);
}

}  // namespace
