// The real player, the real SDL2_mixer and the real ffmpeg, heard through SDL's
// disk audio driver: the recorded output tells whether keys reach the sound.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/disk_audio_session.h"

namespace {

using Clock = std::chrono::steady_clock;

// The same tone in the formats the player meets: WAV and mp3 through
// SDL2_mixer's own decoders, .m4a (which SDL2_mixer refuses) through ffmpeg.
struct FormatCase {
    const char* name;
    const char* extension;
    std::vector<std::string> codec;  // ffmpeg's encoder arguments; none writes a WAV directly
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

void write_tone(const PlayerHome& h, const FormatCase& c, const std::string& stem, double seconds, double amplitude) {
    const std::string path = h.track(stem + c.extension);
    if (c.codec.empty()) {
        write_tone_wav(path, 440, seconds, amplitude);
        return;
    }
    const std::string wav = h.root / "source.wav";
    write_tone_wav(wav, 440, seconds, amplitude);
    std::vector<std::string> args = {"ffmpeg", "-y", "-i", wav};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back(path);
    ASSERT_EQ(run_quiet(args), 0) << "ffmpeg could not encode " << path;
}

const FormatCase kFormats[] = {
    {"Wav", ".wav", {}},
    {"Mp3", ".mp3", {"-codec:a", "libmp3lame", "-b:a", "320k"}},
    {"M4a", ".m4a", {"-codec:a", "aac", "-b:a", "192k"}},
};

class PlaybackOutput : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PlaybackOutput, LevelFollowsPlayPauseMuteAndVolumeKeys) {
    PlayerHome h;
    constexpr double amplitude = 0.5;
    ASSERT_NO_FATAL_FAILURE(write_tone(h, GetParam(), "tone", 8, amplitude));
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, shows("[PAUSED]"), 10)) << "no dashboard";

    struct Step {
        const char* keys;
        const char* status;  // badge the frame must show once the keys are handled
        int volume;          // the volume the mixer should apply
        bool sounding;
        bool parked;  // nothing plays, so the device stops and records nothing more
        double hold;  // seconds to record before the next step
    };
    const Step steps[] = {
        {"", "[PAUSED]", 70, false, true, 0.5},    // loaded at start-up, not started
        {" ", "[PLAYING]", 70, true, false, 0.6},  // Space starts it
        {" ", "[PAUSED]", 70, false, true, 0.5},   // Space pauses
        {" ", "[PLAYING]", 70, true, false, 0.6},  // Space resumes
        {"m", "[MUTED]", 70, false, false, 0.5},   // mute keeps the stream running silently
        {"m", "[PLAYING]", 70, true, false, 0.6},  // unmute brings the kept volume back
        {"ww", "[PLAYING]", 80, true, false, 0.6}, // two steps up
        {"s", "[PLAYING]", 75, true, false, 0.6},  // one step down
    };
    std::vector<std::size_t> marks;
    for (const Step& step : steps) {
        marks.push_back(output_size(h.output));
        if (*step.keys) s->send(step.keys);
        const bool muted = std::string_view(step.status) == "[MUTED]";
        ASSERT_TRUE(wait_frame(
            *s,
            [&](const std::string& f) {
                return has(f, step.status) && (muted ? has(f, "Volume : MUTED") : shown_volume(f) == step.volume);
            },
            3))
            << "keys '" << step.keys << "' did not show " << step.status << " at " << step.volume << "%";
        s->read_for(step.hold);
    }
    marks.push_back(output_size(h.output));
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        const std::size_t begin = marks[i] + KEY_MARGIN;
        const std::size_t end = marks[i + 1];
        if (step.parked) {
            // What was in flight when the key landed, then nothing.
            EXPECT_LE(end, begin) << "step " << i << " ('" << step.keys << "'): the device kept running";
        } else {
            ASSERT_GE(end, begin + seconds_of_output(0.2))
                << "the disk driver recorded too little after '" << step.keys << "'";
        }
        const double rms = output_rms(h.output, begin, end);
        if (step.sounding) {
            const double expected = expected_rms(amplitude, step.volume);
            EXPECT_TRUE(near_level(rms, expected))
                << "step " << i << " ('" << step.keys << "'): RMS " << rms << ", expected " << expected;
        } else {
            EXPECT_LT(rms, SILENCE_RMS) << "step " << i << " ('" << step.keys << "') should be silent";
        }
    }
}

TEST_P(PlaybackOutput, ResumeContinuesFromTheHeldPosition) {
    PlayerHome h;
    constexpr double tone_seconds = 2.0;
    ASSERT_NO_FATAL_FAILURE(write_tone(h, GetParam(), "short", tone_seconds, 0.5));
    // Silence to move on to once the tone has ended, so it is not replayed.
    write_tone_wav(h.track("z_quiet.wav"), 440, 5, 0.0);
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, shows("[PAUSED]"), 10));

    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));
    s->read_for(0.8);
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PAUSED]"), 3));
    s->read_for(0.6);
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));
    // The rest of the file, and some silence after it: an .m4a's decoder
    // starts again from the held position first, later on a busy machine.
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "z_quiet"; }, 10))
        << "the tone never ended";
    const std::size_t ended = output_size(h.output);
    ASSERT_TRUE(wait_for(*s, [&] { return output_size(h.output) >= ended + seconds_of_output(0.6); }, 10));
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Resuming from the start would replay the 0.8 s heard before the pause.
    EXPECT_NEAR(sounding_seconds(h.output), tone_seconds, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlaybackOutput, ::testing::ValuesIn(kFormats),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(PlaybackTransport, NextAndPreviousWrapAroundThePlaylist) {
    PlayerHome h;
    const char* titles[] = {"alpha", "bravo", "charlie"};
    for (const char* t : titles) write_tone_wav(h.track(std::string(t) + ".wav"), 330, 0.5, 0.3);
    auto s = start_player(disk_audio_env(h));

    auto selected = [&](int number) {
        return [&titles, number](const std::string& f) {
            return marked_track_number(f) == number && now_playing_title(f) == titles[number - 1];
        };
    };
    ASSERT_TRUE(wait_frame(*s, selected(1), 10));

    struct Press {
        const char* key;
        int number;  // 1-based playlist number selected afterwards
    };
    const Press presses[] = {
        {"p", 3},  // previous of the first is the last
        {"n", 1},  // next of the last is the first
        {"n", 2},
        {"N", 3},
        {"P", 2},
    };
    for (const Press& p : presses) {
        s->send(p.key);
        ASSERT_TRUE(wait_frame(*s, selected(p.number), 3)) << "'" << p.key << "' should select " << p.number;
        const std::string frame = last_complete_frame(s->raw_output());
        std::size_t markers = 0;
        for (std::size_t pos = frame.find("▶"); pos != std::string::npos; pos = frame.find("▶", pos + 1)) ++markers;
        EXPECT_EQ(markers, 1u);
        EXPECT_TRUE(has(frame, "[PAUSED]")) << "moving the selection must not start playback";
    }
    const int status = quit(*s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PlaybackTransport, SpaceSkipsAnUndecodableFileAndLeavesTheNextOneStopped) {
    PlayerHome h;
    constexpr double amplitude = 0.5;
    write_random_bytes(h.track("bad.mp3"), 64 * 1024);
    write_tone_wav(h.track("good.wav"), 440, 4, amplitude);
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(
        *s, [](const std::string& f) { return marked_track_number(f) == 1 && now_playing_title(f) == "bad"; }, 10));
    // A file the audio layer refuses never reaches the decoder.
    EXPECT_TRUE(has(last_complete_frame(s->raw_output()), "TRIG-SIM"));

    const std::size_t before_first = output_size(h.output);
    s->send(" ");
    ASSERT_TRUE(wait_frame(
        *s, [](const std::string& f) { return marked_track_number(f) == 2 && now_playing_title(f) == "good"; }, 5));
    s->read_for(0.6);
    const std::size_t before_second = output_size(h.output);
    EXPECT_TRUE(has(last_complete_frame(s->raw_output()), "[PAUSED]")) << "the skip must not start the next track";
    // The decoder's first samples come once ffmpeg has started, later on a busy machine.
    EXPECT_TRUE(wait_frame(*s, shows("FFT-ACTIVE"), 10)) << "the next track is loaded and decoded";
    EXPECT_TRUE(has(last_complete_frame(s->raw_output()), "[PAUSED]")) << "the skip must not start the next track";

    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));
    s->read_for(0.6);
    const std::size_t end = output_size(h.output);
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_LT(output_rms(h.output, before_first + KEY_MARGIN, before_second), SILENCE_RMS);
    const double rms = output_rms(h.output, before_second + KEY_MARGIN, end);
    EXPECT_TRUE(near_level(rms, expected_rms(amplitude, 70))) << "RMS " << rms;
}

TEST(PlaybackTransport, PreviousGoesBackPastAnUndecodableFirstTrackToTheLast) {
    PlayerHome h;
    write_random_bytes(h.track("01.mp3"), 64 * 1024);
    write_tone_wav(h.track("02.wav"), 440, 20, 0.3);
    write_tone_wav(h.track("03.wav"), 440, 20, 0.3);
    auto s = start_player(disk_audio_env(h));
    const auto on = [](int number, const char* state) {
        return [=](const std::string& f) { return marked_track_number(f) == number && has(f, state); };
    };
    ASSERT_TRUE(wait_frame(*s, on(1, "[PAUSED]"), 10));
    s->send("n ");
    ASSERT_TRUE(wait_frame(*s, on(2, "[PLAYING]"), 5));
    s->send("p");
    ASSERT_TRUE(wait_frame(*s, on(3, "[PLAYING]"), 5)) << "P over 01 should wrap round to 03";
    s->read_for(0.3);
    EXPECT_EQ(marked_track_number(last_complete_frame(s->raw_output())), 3);
    const int status = quit(*s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PlaybackTransport, TrackAdvancesWhenItsSoundEnds) {
    PlayerHome h;
    constexpr double amplitude = 0.5;
    // Both are far shorter than ten seconds, the shortest estimate.
    write_tone_wav(h.track("first.wav"), 440, 2, amplitude);
    write_tone_wav(h.track("second.wav"), 660, 2, amplitude);
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, shows("00:00 / 00:02"), 10)) << "the loaded track shows its real length";

    const auto pressed = Clock::now();
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));
    ASSERT_TRUE(wait_frame(
        *s, [](const std::string& f) { return now_playing_title(f) == "second" && marked_track_number(f) == 2; }, 8));
    const double waited = std::chrono::duration<double>(Clock::now() - pressed).count();
    EXPECT_GE(waited, 1.9) << "advanced before the sound ended";
    EXPECT_LE(waited, 3.0) << "ran on in silence";
    EXPECT_TRUE(has(last_complete_frame(s->raw_output()), "[PLAYING]"));

    // The second track starts at once.
    const std::size_t advanced = output_size(h.output);
    s->read_for(0.6);
    const std::size_t end = output_size(h.output);
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const double rms = output_rms(h.output, advanced + KEY_MARGIN, end);
    EXPECT_TRUE(near_level(rms, expected_rms(amplitude, 70))) << "RMS " << rms;
}

// A real mp3 cut short, with garbage over the frames it keeps.
void write_broken_mp3(const PlayerHome& h, const std::string& path) {
    const std::string wav = h.root / "source.wav";
    const std::string mp3 = h.root / "source.mp3";
    write_tone_wav(wav, 440, 3, 0.5);
    ASSERT_EQ(run_quiet({"ffmpeg", "-y", "-i", wav, "-codec:a", "libmp3lame", mp3}), 0) << "ffmpeg could not encode";
    std::ifstream in(mp3, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 20000u);
    bytes.resize(bytes.size() * 6 / 10);
    std::mt19937 rng(99);
    for (std::size_t i = 3000; i < 9000; ++i) bytes[i] = static_cast<char>(rng() & 0xFF);
    std::ofstream(path, std::ios::binary) << bytes;
}

struct QuietCase {
    const char* name;
    bool disk_driver;  // otherwise SDL picks its default driver, which finds no device here
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class LibraryOutput : public ::testing::TestWithParam<QuietCase> {};

TEST_P(LibraryOutput, TerminalShowsOnlyThePlayersOwnText) {
    PlayerHome h;
    write_random_bytes(h.track("a_noise.mp3"), 48 * 1024);
    ASSERT_NO_FATAL_FAILURE(write_broken_mp3(h, h.track("b_cut.mp3")));
    write_tone_wav(h.track("c_tone.wav"), 440, 3, 0.5);
    auto s = start_player(GetParam().disk_driver ? disk_audio_env(h) : player_env(h.home));
    ASSERT_TRUE(wait_frame(*s, shows("[PAUSED]"), 10));

    // Every file gets loaded, decoded and (where the device allows) played
    // through its damaged part.
    for (const char* key : {" ", " ", "n", "p", "n", "n", " ", "n", "n"}) {
        s->send(key);
        s->read_for(0.4);
    }
    s->read_for(0.8);
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string text = s->screen_text();
    ASSERT_TRUE(has(text, "closed cleanly"));
    ASSERT_TRUE(has(text, "via SDL2_mixer"));
    for (std::size_t pos = text.find("SDL2_mixer"); pos != std::string::npos; pos = text.find("SDL2_mixer", pos))
        text.erase(pos, std::string_view("SDL2_mixer").size());
    for (const char* word : {"ALSA", "alsa", "CRITICAL", "SDL", "Illegal", "mpg123", "Note:", "Warning", "WARNING",
                             "warning", "Error", "error", "ERROR", "Invalid", "invalid", "Input #", "Stream #",
                             "[mp3", "ffmpeg", "Cannot", "cannot", "Could not", "failed", "pulse", "jack", "libav"})
        EXPECT_FALSE(has(text, word)) << "library text on the terminal: " << word;
}

INSTANTIATE_TEST_SUITE_P(Drivers, LibraryOutput,
                         ::testing::Values(QuietCase{"DiskDriver", true}, QuietCase{"DefaultDriver", false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
