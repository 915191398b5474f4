// Every track's real length, found in the background after start-up: what
// the playlist shows, how the frames keep coming meanwhile, and how a VBR
// mp3 whose audio layer guesses wrong plays to its real end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/disk_audio_session.h"
#include "support/encoded_audio.h"

namespace {

// The length a playlist row shows beside `title`, as "mm:ss"; empty when the row isn't there.
std::string row_length(const std::string& plain_frame, const std::string& title) {
    const std::regex row(title + " +(\\d+:\\d\\d)");
    std::smatch m;
    return std::regex_search(plain_frame, m, row) ? std::string(m[1]) : std::string();
}

std::string mm_ss(long seconds) {
    const auto two = [](long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    return two(seconds / 60) + ":" + two(seconds % 60);
}

// The first frame the player wrote, without its colours.
std::string first_frame(const std::string& raw) {
    const std::size_t start = raw.find(HOME_CURSOR);
    if (start == std::string::npos) return {};
    const std::size_t end = raw.find(HOME_CURSOR, start + HOME_CURSOR.size());
    if (end == std::string::npos) return {};
    return without_sgr(raw.substr(start + HOME_CURSOR.size(), end - start - HOME_CURSOR.size()));
}

// Notes when each frame arrives, from the output read so far.
struct FrameTimes {
    std::size_t scanned = 0;
    std::vector<SteadyClock::time_point> times;

    void note(const std::string& raw) {
        const auto now = SteadyClock::now();
        for (std::size_t at = raw.find(HOME_CURSOR, scanned); at != std::string::npos;
             at = raw.find(HOME_CURSOR, scanned)) {
            times.push_back(now);
            scanned = at + HOME_CURSOR.size();
        }
    }
    double longest_gap() const {
        double gap = 0;
        for (std::size_t i = 1; i < times.size(); ++i)
            gap = std::max(gap, std::chrono::duration<double>(times[i] - times[i - 1]).count());
        return gap;
    }
    double per_second() const {
        if (times.size() < 2) return 0;
        return static_cast<double>(times.size() - 1) /
               std::chrono::duration<double>(times.back() - times.front()).count();
    }
};

// Seconds of audio ffmpeg decodes from each file.
std::vector<double> decoded_seconds(const std::vector<std::string>& paths) {
    EXPECT_TRUE(decode_all(paths));
    std::vector<double> out;
    for (const std::string& p : paths) out.push_back(static_cast<double>(output_size(p + ".raw")) / (2 * 44100.0));
    return out;
}

// Samples in an MPEG-1 Layer III frame. ffmpeg's decoder drops fewer than
// half a frame at the start, so the decoded length gives the frame count.
constexpr double MP3_FRAME = 1152;

// The same frames many times over: a long VBR recording without a header
// frame, made in a blink (MP3 frames stand on their own).
void repeat_file(const std::string& from, const std::string& to, int times) {
    std::ifstream in(from, std::ios::binary);
    const std::string clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(to, std::ios::binary);
    for (int i = 0; i < times; ++i) out << clip;
}

TEST(ProbedLength, EveryRowShowsItsRealLengthSecondsAfterStartWhileFramesKeepComing) {
    PlayerHome h;
    const std::string clip = h.root / "clip.mp3";
    const auto vbr = lame({"-q:a", "2", "-write_xing", "0"});
    ASSERT_TRUE(encode_all({
        {clip, quiet_then_noise_source(2, 5), lame({"-q:a", "2", "-write_xing", "0", "-id3v2_version", "0"})},
        {h.track("b_clip.ogg"), tone_source(9.3), {"-c:a", "libvorbis"}},
        {h.track("c_clip.m4a"), tone_source(7.3), {"-c:a", "aac"}},
        {h.track("d_cbr320.mp3"), tone_source(8.3), lame({"-b:a", "320k"})},
        {h.track("e_cbr96.mp3"), tone_source(12.3), lame({"-b:a", "96k"})},
        {h.track("f_tone.flac"), tone_source(5.3), {"-c:a", "flac"}},
        {h.track("g_loud_first.mp3"), noise_then_quiet_source(1.3, 6), vbr},
    }));
    // An hour of it, which the probe has to read from end to end.
    constexpr int repeats = 515;
    repeat_file(clip, h.track("a_mix.mp3"), repeats);
    const auto decoded = decoded_seconds({clip, h.track("g_loud_first.mp3")});
    const std::map<std::string, std::string> real = {
        {"a_mix", mm_ss(std::lround(std::round(decoded[0] * 44100 / MP3_FRAME) * MP3_FRAME * repeats / 44100))},
        {"b_clip", "00:09"},
        {"c_clip", "00:07"},
        {"d_cbr320", "00:08"},
        {"e_cbr96", "00:12"},
        {"f_tone", "00:05"},
        {"g_loud_first", mm_ss(std::lround(decoded[1]))},
    };

    auto s = start_player(disk_audio_env(h));
    FrameTimes frames;
    const auto all_real = [&](const std::string& raw) {
        frames.note(raw);
        const std::string f = last_complete_frame(raw);
        return std::all_of(real.begin(), real.end(), [&](const auto& r) { return row_length(f, r.first) == r.second; });
    };
    ASSERT_TRUE(s->read_until(all_real, 10)) << "last frame:\n" << last_complete_frame(s->raw_output());
    const double until_known = std::chrono::duration<double>(frames.times.back() - frames.times.front()).count();
    s->read_until([&](const std::string& raw) { frames.note(raw); return false; }, 1.0);

    const std::string first = first_frame(s->raw_output());
    EXPECT_EQ(row_length(first, "b_clip"), "03:00") << "the first frame shows the estimates";
    EXPECT_EQ(row_length(first, "c_clip"), "03:00");
    EXPECT_EQ(row_length(first, "d_cbr320"), "00:16");
    EXPECT_NE(row_length(first, "a_mix"), real.at("a_mix")) << "the audio layer guesses from the first frame";
    EXPECT_LE(until_known, 5.0) << "every length should be known seconds after the first frame";
    EXPECT_GE(frames.per_second(), 20.0);
    EXPECT_LE(frames.longest_gap(), 0.5) << "a frame waited for the probe";
    EXPECT_TRUE(has(last_complete_frame(s->raw_output()), "00:00 / " + real.at("a_mix")))
        << "the loaded track's timer shows its real length too";

    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The timer and the progress bar of the track playing, from a plain frame.
struct NowPlaying {
    std::string title;
    int elapsed = -1;
    int length = -1;
    int filled = -1;  // of the progress bar's cells
};

NowPlaying now_playing(const std::string& plain_frame) {
    NowPlaying n;
    n.title = now_playing_title(plain_frame);
    static const std::regex timer("Time   : (\\d+):(\\d\\d) / (\\d+):(\\d\\d)");
    static const std::regex bar("Stream : \\[([█░]+)\\]");
    std::smatch m;
    if (std::regex_search(plain_frame, m, timer)) {
        n.elapsed = std::stoi(m[1]) * 60 + std::stoi(m[2]);
        n.length = std::stoi(m[3]) * 60 + std::stoi(m[4]);
    }
    if (std::regex_search(plain_frame, m, bar)) n.filled = static_cast<int>(count_of(m[1], "█"));
    return n;
}

// SDL2_mixer guesses a VBR mp3's length from its first frame: far too long
// when it starts quietly, too short when it starts loud.
TEST(ProbedLength, VbrMp3WithoutXingPlaysToItsRealLengthAndNeverPastIt) {
    PlayerHome h;
    const auto vbr = lame({"-q:a", "2", "-write_xing", "0"});
    ASSERT_TRUE(encode_all({
        {h.track("a_quiet_first.mp3"), quiet_then_noise_source(1.5, 1.8), vbr},
        {h.track("b_loud_first.mp3"), noise_then_quiet_source(1, 2.3), vbr},
    }));
    write_tone_wav(h.track("c_after.wav"), 440, 3, 0.0);
    const auto decoded = decoded_seconds({h.track("a_quiet_first.mp3"), h.track("b_loud_first.mp3")});
    const std::map<std::string, int> real = {{"a_quiet_first", static_cast<int>(std::lround(decoded[0]))},
                                             {"b_loud_first", static_cast<int>(std::lround(decoded[1]))}};

    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, shows("00:00 / " + mm_ss(real.at("a_quiet_first"))), 10))
        << "the loaded track shows its real length";
    s->send(" ");
    std::map<std::string, NowPlaying> last;  // the last frame of each track
    std::vector<std::string> past;  // frames whose timer is not within the real length
    ASSERT_TRUE(s->read_until(
        [&](const std::string& raw) {
            const NowPlaying n = now_playing(last_complete_frame(raw));
            if (real.count(n.title)) {
                last[n.title] = n;
                if (n.length != real.at(n.title) || n.elapsed > n.length)
                    past.push_back(n.title + " at " + mm_ss(n.elapsed) + " / " + mm_ss(n.length));
            }
            return n.title == "c_after";
        },
        20));
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_TRUE(past.empty()) << "timer off the real length: " << past.front();
    for (const auto& [title, n] : last) {
        EXPECT_EQ(n.elapsed, n.length) << title << " should play to its end";
        EXPECT_EQ(n.filled, 24) << title << ": the progress bar should reach its end";
    }
    EXPECT_EQ(last.size(), 2u);
}

}  // namespace
