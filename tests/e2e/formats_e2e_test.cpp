// Every format beside the first five, as a user's library holds them: each
// file is made here (by the real ffmpeg, or for Monkey's Audio, which nothing
// on Debian 12 encodes, by support/ape_file.h), played by the real player
// through SDL's disk audio driver and sought over a private bus. The tone's
// frequency tells which file is heard, and a step up in it tells where.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "support/ape_file.h"
#include "support/disk_audio_session.h"
#include "support/encoded_audio.h"
#include "support/session_bus.h"

namespace {

const std::string BUS_NAME = "org.mpris.MediaPlayer2.orvane";

// The tone at its own frequency, then half as high again, so the sound after
// a seek shows where it landed.
constexpr double FIRST_PART = 2.0;
constexpr double SECOND_PART = 2.0;
constexpr double LENGTH = FIRST_PART + SECOND_PART;
constexpr double SEEK_TO = 2.8;
constexpr double STEP = 1.5;

struct FormatCase {
    const char* name;
    const char* file;  // in the music folder, in a case a user's may have
    FfmpegArgs codec;  // empty: Monkey's Audio, written here
    double hz;                 // of the first part: a frequency of its own for every file
    double seek_slack = 0.15;  // seconds the sound after a seek may be off its length
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

const FormatCase kFormats[] = {
    {"Opus", "a_tone.OPUS", {"-c:a", "libopus"}, 330},
    {"VorbisOga", "a_tone.oga", {"-c:a", "libvorbis"}, 350},
    // The mixer has no reader for FLAC in Ogg; ffmpeg plays it, but its Ogg
    // demuxer can't bisect FLAC pages ("read_timestamp() failed in the
    // middle") and starts a seek early.
    {"FlacOga", "a_tone.oga", {"-c:a", "flac", "-f", "ogg"}, 370, 0.8},
    {"Aac", "a_tone.aac", {"-c:a", "aac"}, 390},
    {"Aif", "a_tone.aif", {"-c:a", "pcm_s16be"}, 410},
    {"AiffLittleEndian", "a_tone.Aiff", {"-c:a", "pcm_s16le"}, 430},
    {"AiffImaAdpcm", "a_tone.aiff", {"-c:a", "adpcm_ima_qt"}, 450},
    {"WavPack", "a_tone.wv", {"-c:a", "wavpack"}, 470},
    {"MonkeysAudio", "a_tone.ape", {}, 490},
    {"Wma", "a_tone.wma", {"-c:a", "wmav2"}, 510},
    {"Matroska", "a_tone.mka", {"-c:a", "aac"}, 530},
    {"WebM", "a_tone.webm", {"-c:a", "libopus"}, 550},
};

void make_tone_file(const std::string& path, const FormatCase& c) {
    if (c.codec.empty()) {
        std::vector<std::int16_t> samples(static_cast<std::size_t>(LENGTH * 44100));
        for (std::size_t n = 0; n < samples.size(); ++n) {
            const double t = static_cast<double>(n) / 44100;
            const double hz = t < FIRST_PART ? c.hz : c.hz * STEP;
            samples[n] = static_cast<std::int16_t>(std::lround(4000 * std::sin(2 * std::numbers::pi * hz * t)));
        }
        write_ape(path, samples);
        return;
    }
    const auto part = [](double hz, double seconds, const char* label) {
        return "sine=frequency=" + std::to_string(hz) + ":sample_rate=44100:duration=" + std::to_string(seconds) +
               label + ";";
    };
    const FfmpegArgs source = {"-f", "lavfi", "-i",
                               part(c.hz, FIRST_PART, "[a]") + part(c.hz * STEP, SECOND_PART, "[b]") +
                                   "[a][b]concat=n=2:v=0:a=1,aformat=channel_layouts=stereo[out0]"};
    ASSERT_TRUE(encode_all({{path, source, c.codec}})) << "ffmpeg could not make " << path;
}

// The length the timer shows, in seconds; -1 when there is none.
int shown_length(const std::string& plain_frame) {
    static const std::regex timer("Time   : \\d+:\\d\\d / (\\d+):(\\d\\d)");
    std::smatch m;
    return std::regex_search(plain_frame, m, timer) ? std::stoi(m[1]) * 60 + std::stoi(m[2]) : -1;
}

// ---- The recorded output, in blocks of 1024 frames (23 ms) ----------------

constexpr std::size_t BLOCK_FRAMES = 1024;
constexpr double SOUND_RMS = 0.02;

struct Recording {
    std::vector<std::int16_t> samples;  // both channels interleaved

    std::size_t frames() const { return samples.size() / 2; }
    static std::size_t frame_at(std::size_t byte) { return byte / 4; }
    static double seconds(std::size_t frames) { return static_cast<double>(frames) / 44100; }

    double rms(std::size_t from, std::size_t to) const { return rms_of(samples, 2 * from, 2 * to); }
    // The left channel's frequency over [from, to), from its crossings of
    // zero; the hysteresis keeps a codec's noise near zero from counting.
    double hz(std::size_t from, std::size_t to) const {
        to = std::min(to, frames());
        if (from >= to) return 0;
        constexpr int threshold = 200;
        int side = 0;
        std::size_t crossings = 0;
        for (std::size_t f = from; f < to; ++f) {
            const int v = samples[2 * f];
            const int now = v > threshold ? 1 : v < -threshold ? -1 : side;
            if (side != 0 && now != side) ++crossings;
            side = now;
        }
        return static_cast<double>(crossings) / 2 / seconds(to - from);
    }
    // The first block from `from` on whose tone is within 5 % of `wanted`; frames() when none is.
    std::size_t first_block_at(std::size_t from, double wanted) const {
        for (std::size_t b = from; b + BLOCK_FRAMES <= frames(); b += BLOCK_FRAMES)
            if (rms(b, b + BLOCK_FRAMES) > SOUND_RMS && std::abs(hz(b, b + BLOCK_FRAMES) - wanted) < 0.05 * wanted)
                return b;
        return frames();
    }
    // The end of the last block that carries sound.
    std::size_t sound_end() const {
        std::size_t end = 0;
        for (std::size_t b = 0; b + BLOCK_FRAMES <= frames(); b += BLOCK_FRAMES)
            if (rms(b, b + BLOCK_FRAMES) > SOUND_RMS) end = b + BLOCK_FRAMES;
        return end;
    }
};

bool exited_cleanly(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

class FormatPlays : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatPlays, AtItsFrequencyFromWhereASeekPutsItToItsEnd) {
    const FormatCase& c = GetParam();
    PlayerHome h;
    PrivateSessionBus bus;
    ASSERT_NO_FATAL_FAILURE(make_tone_file(h.track(c.file), c));
    // Silence once the tone has ended: what is heard after that is no part of it.
    write_tone_wav(h.track("z_after.wav"), 440, 20, 0.0);
    std::ofstream(h.track("Cover.jpg")) << "a picture";
    auto env = disk_audio_env(h);
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    auto s = start_player(env);
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "a_tone"; }, 10))
        << "the file is not in the playlist";

    // The analysis decoder is an ffmpeg of its own, slower to start on a busy
    // machine; how soon is the track-change benchmark's to measure.
    EXPECT_TRUE(wait_frame(*s, shows("FFT-ACTIVE"), 10)) << "the bars should come from the analysis";
    // TagLib's length, or where it has no reader (raw AAC, Matroska, WebM, FLAC
    // in Ogg) or reads wrongly (IMA ADPCM), ffmpeg's from the load's decoder.
    EXPECT_TRUE(wait_frame(*s, [](const std::string& f) { return std::abs(shown_length(f) - LENGTH) <= 1; }, 3))
        << "before play the timer should show the real length, not "
        << shown_length(last_complete_frame(s->raw_output())) << " s";
    ASSERT_TRUE(wait_for_name({s.get()}, bus, BUS_NAME));
    EXPECT_EQ(first_line(run_client(*s, bus, {"playerctl", "-p", "orvane", "metadata", "--format", "{{mpris:artUrl}}"}).out),
              "file://" + h.track("Cover.jpg"))
        << "the folder's cover";

    const std::size_t played = output_size(h.output);
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));
    s->read_for(0.9);
    const std::size_t sought = output_size(h.output);
    ASSERT_EQ(run_client(*s, bus, {"playerctl", "-p", "orvane", "position", std::to_string(SEEK_TO)}).status, 0);
    const bool moved_on =
        wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "z_after"; }, LENGTH + 3);
    s->read_for(0.3);
    const std::string last = last_complete_frame(s->raw_output());
    EXPECT_TRUE(exited_cleanly(quit(*s)));
    ASSERT_TRUE(moved_on) << "the track did not end; last frame:\n" << last;
    EXPECT_EQ(shown_length(last), 20) << "the silence after it";

    const Recording out{read_s16(h.output)};
    const std::size_t first_from = Recording::frame_at(played + KEY_MARGIN);
    const std::size_t first_to = Recording::frame_at(sought);
    ASSERT_GE(Recording::seconds(first_to - first_from), 0.4) << "too little recorded before the seek";
    EXPECT_GT(out.rms(first_from, first_to), SOUND_RMS) << "nothing was heard";
    EXPECT_NEAR(out.hz(first_from, first_to), c.hz, 0.02 * c.hz) << "not this file's tone";

    // After the seek: the higher tone from 2.8 s on, to the file's end and no further.
    const std::size_t second_from = out.first_block_at(Recording::frame_at(sought), c.hz * STEP);
    const std::size_t end = out.sound_end();
    ASSERT_LT(second_from, end) << "the seek was not heard: the higher tone never came";
    EXPECT_NEAR(out.hz(second_from, end), c.hz * STEP, 0.02 * c.hz * STEP);
    // Played on without the seek, the higher tone would last 2 s from 1.1 s after the call.
    EXPECT_NEAR(Recording::seconds(end - second_from), LENGTH - SEEK_TO, c.seek_slack)
        << "the sound after the seek should last from " << SEEK_TO << " s to the end";
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatPlays, ::testing::ValuesIn(kFormats),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- Files that only have the name ------------------------------------------

struct BadCase {
    const char* name;
    const char* file;
    void (*make)(const std::string& path);
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

void text(const std::string& path) { std::ofstream(path) << "Track list\n1. Intro 3:12\n"; }
void empty(const std::string& path) { std::ofstream(path, std::ios::binary); }
void picture(const std::string& path) {
    ASSERT_EQ(run_quiet({"ffmpeg", "-y", "-f", "lavfi", "-i", "color=red:size=32x32", "-frames:v", "1", "-f", "image2",
                         "-c:v", "png", path}),
              0);
}
void aiff_cut_in_its_header(const std::string& path) {
    const FormatCase aif = {"", "", {"-c:a", "pcm_s16be"}, 440};
    ASSERT_NO_FATAL_FAILURE(make_tone_file(path + ".aif", aif));
    std::filesystem::copy_file(path + ".aif", path);
    std::filesystem::resize_file(path, 30);
}
void video_without_audio(const std::string& path) {
    ASSERT_EQ(run_quiet({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=3", "-an", "-c:v",
                         "libvpx", path}),
              0);
}

const BadCase kBadFiles[] = {
    {"TextNamedOpus", "b_bad.opus", text},
    {"EmptyOpus", "b_bad.OPUS", empty},
    {"PictureNamedWma", "b_bad.wma", picture},
    {"AiffCutInItsHeader", "b_bad.Aiff", aiff_cut_in_its_header},
    {"VideoOnlyWebm", "b_bad.webm", video_without_audio},
};

class BadFile : public ::testing::TestWithParam<BadCase> {};

// Reached by the automatic advance while playing: on to the next file at
// once, with the frames coming all the while.
TEST_P(BadFile, IsPassedOverAtOnceWhilePlaying) {
    PlayerHome h;
    ASSERT_NO_FATAL_FAILURE(GetParam().make(h.root / GetParam().file));
    write_tone_wav(h.track("a_first.wav"), 440, 1, 0.4);
    std::filesystem::rename(h.root / GetParam().file, h.track(GetParam().file));
    write_tone_wav(h.track("c_third.wav"), 660, 2, 0.4);
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, shows("00:00 / 00:01"), 10));

    Timeline line(*s, h.output);
    const std::size_t mark = s->raw_output().size();
    s->send(" ");
    ASSERT_GE(line.run_until(shows("[PLAYING]"), 3), 0);
    const double third =
        line.run_until([](const std::string& f) { return now_playing_title(f) == "c_third" && has(f, "[PLAYING]"); }, 5);
    ASSERT_GE(third, 0) << "never reached the file after the bad one";
    line.run_for(0.5);
    EXPECT_TRUE(exited_cleanly(quit(*s)));

    std::size_t bad_frames = 0;
    for (std::size_t at = s->raw_output().find(HOME_CURSOR, mark); at != std::string::npos;
         at = s->raw_output().find(HOME_CURSOR, at + 1)) {
        const std::size_t next = s->raw_output().find(HOME_CURSOR, at + 1);
        if (now_playing_title(without_sgr(s->raw_output().substr(at, next - at))) == "b_bad") ++bad_frames;
    }
    EXPECT_LE(bad_frames, 15u) << "the bad file stayed on the screen for more than half a second";
    EXPECT_LE(longest_silence_between_sounds(h.output), 0.5) << "silence where the bad file was";
    EXPECT_LE(Timeline::longest_gap(line.frame_times, 0, line.now()), 0.15) << "the frames stalled";
}

INSTANTIATE_TEST_SUITE_P(Formats, BadFile, ::testing::ValuesIn(kBadFiles),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
