// The analysis as a user meets it: the real player decodes each track with
// whatever `ffmpeg` it finds on PATH (the real one, none, or a script that
// stands in for it) and draws the result.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <set>
#include <thread>
#include <vector>

#include "support/disk_audio_session.h"

namespace {

// Frame lines, counted from 0: the seven bar rows (top first) and the eight
// waveline rows.
constexpr int FIRST_BAR_LINE = 4;
constexpr int BAR_LINES = 7;
constexpr int FIRST_WAVE_LINE = 14;
constexpr int WAVE_LINES = 8;
constexpr int BARS = 33;

// Visible column of bar or waveline column i: the left border, a margin of 3,
// then 2 columns per bar.
std::size_t column_of(int i) { return static_cast<std::size_t>(1 + 3 + 2 * i); }

std::string cell(const std::vector<std::string>& lines, int line, int i) {
    const auto cells = visible_cells(lines.at(static_cast<std::size_t>(line)));
    return column_of(i) < cells.size() ? cells[column_of(i)] : std::string("?");
}

// The bars whose FFT bins hold `freq`: bands spaced evenly on a log scale
// from 20 Hz to 20 kHz, each the bins [trunc(edge * 2048 / 44100), ...).
std::vector<int> bars_holding(double freq) {
    const int bin = static_cast<int>(freq * 2048 / 44100);
    auto edge_bin = [](int k) { return static_cast<int>(20.0 * std::pow(1000.0, k / 33.0) * 2048 / 44100); };
    std::vector<int> bars;
    for (int i = 0; i < BARS; ++i) {
        const int start = edge_bin(i);
        const int end = std::max(edge_bin(i + 1), start + 1);
        if (start <= bin && bin < end) bars.push_back(i);
    }
    return bars;
}

// A stand-in for the decoder, first on the player's PATH.
void write_fake_decoder(const PlayerHome& h, const std::string& body) {
    write_script(h.bin + "/ffmpeg", "#!/bin/sh\n" + body);
}

std::string path_with_fake_first(const PlayerHome& h) { return h.bin + ":/usr/bin:/bin"; }

void reap_if_left(pid_t pid) {
    if (pid > 0 && !process_gone(pid)) ::kill(pid, SIGKILL);
}

struct BadgeCase {
    const char* name;
    bool ffmpeg_on_path;
    const char* badge;
};

void PrintTo(const BadgeCase& c, std::ostream* os) { *os << c.name; }

class AnalysisBadge : public ::testing::TestWithParam<BadgeCase> {};

TEST_P(AnalysisBadge, ShowsWhetherTheTrackWasDecodedAndPlaysEitherWay) {
    PlayerHome h;
    constexpr double amplitude = 0.5;
    write_tone_wav(h.track("tone.wav"), 440, 4, amplitude);
    auto env = disk_audio_env(h);
    if (!GetParam().ffmpeg_on_path) env["PATH"] = h.bin;  // an empty folder
    auto s = start_player(env);
    const char* badge = GetParam().badge;
    ASSERT_TRUE(wait_frame(*s, [&](const std::string& f) { return has(f, "[PAUSED]") && has(f, badge); }, 10));

    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));
    const std::size_t started = output_size(h.output);
    s->read_for(0.6);
    const std::size_t end = output_size(h.output);
    EXPECT_TRUE(has(last_complete_frame(s->raw_output()), badge));
    s->send("q");
    const int status = s->wait_exit(5);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const double rms = output_rms(h.output, started + KEY_MARGIN, end);
    EXPECT_TRUE(near_level(rms, expected_rms(amplitude, 70))) << "RMS " << rms;
}

INSTANTIATE_TEST_SUITE_P(Decoder, AnalysisBadge,
                         ::testing::Values(BadgeCase{"FfmpegOnPath", true, "FFT-ACTIVE"},
                                           BadgeCase{"NoFfmpeg", false, "TRIG-SIM"}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(AnalysisPicture, OneKilohertzToneFillsItsBarAndTheWaveline) {
    PlayerHome h;
    write_tone_wav(h.track("khz.wav"), 1000, 5, 0.9);
    const std::vector<int> tone_bars = bars_holding(1000);
    ASSERT_EQ(tone_bars.size(), 1u);
    const int tone_bar = tone_bars[0];
    std::vector<int> far_bars = {0, 1, 2, 3, 4, 5};
    for (int i = 28; i < BARS; ++i) far_bars.push_back(i);

    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return has(f, "[PAUSED]") && has(f, "FFT-ACTIVE"); }, 10));
    {
        // Paused, the picture rests: nothing in the bar's top row or the waveline's.
        const auto lines = split_lines(last_complete_frame(s->raw_output()));
        EXPECT_EQ(cell(lines, FIRST_BAR_LINE, tone_bar), " ");
        EXPECT_EQ(cell(lines, FIRST_WAVE_LINE, BARS - 1), " ");
    }

    s->send("wwwwww");
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return shown_volume(f) == 100; }, 3));
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));
    s->read_for(1.0);  // 30 ticks: the bar has long since risen and the waveline filled
    const std::string frame = last_complete_frame(s->raw_output());
    s->send("q");
    const int status = s->wait_exit(5);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto lines = split_lines(frame);
    ASSERT_GE(lines.size(), static_cast<std::size_t>(FIRST_WAVE_LINE + WAVE_LINES));
    ASSERT_TRUE(has(lines[1], "[PLAYING]") && has(lines[1], "FFT-ACTIVE")) << lines[1];

    // Easing towards the ceiling approaches it from below, so the top cell may
    // stop one eighth short; every row beneath it is solid.
    const std::string top = cell(lines, FIRST_BAR_LINE, tone_bar);
    EXPECT_TRUE(top == "█" || top == "▇") << "bar " << tone_bar << " top cell '" << top << "'";
    for (int line = FIRST_BAR_LINE + 1; line < FIRST_BAR_LINE + BAR_LINES; ++line)
        EXPECT_EQ(cell(lines, line, tone_bar), "█") << "bar " << tone_bar << " line " << line;

    // A pure tone leaves far bands at the floor: a blank, at most a coloured one.
    for (int bar : far_bars)
        for (int line = FIRST_BAR_LINE; line < FIRST_BAR_LINE + BAR_LINES; ++line)
            EXPECT_EQ(cell(lines, line, bar), " ") << "bar " << bar << " line " << line;

    // The tone's RMS (0.64) is far above the level that lights all eight rows.
    for (int column = BARS - 10; column < BARS; ++column)
        for (int line = FIRST_WAVE_LINE; line < FIRST_WAVE_LINE + WAVE_LINES; ++line)
            EXPECT_EQ(cell(lines, line, column), "█") << "waveline column " << column << " line " << line;
}

// Every complete frame written so far.
std::size_t complete_frames(const PtySession& s) {
    std::size_t n = 0;
    for (const std::string& f : s.frames())
        if (has(f, "╯")) ++n;
    return n;
}

// Live processes whose command line mentions `needle`, such as a decoder
// reading a track of the test's music folder.
std::vector<pid_t> live_processes_mentioning(const std::string& needle) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = proc_text(entry.path() / "cmdline");
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (cmdline.find(needle) != std::string::npos && !process_ended(pid)) found.push_back(pid);
    }
    return found;
}

// Waits a little for every recorded process ("pid" or "pid child" per line)
// to end; the ones still alive after that are returned (and killed).
std::vector<pid_t> survivors(const std::string& pid_file) {
    std::vector<pid_t> pids;
    std::ifstream f(pid_file);
    for (long pid; f >> pid;) pids.push_back(static_cast<pid_t>(pid));
    const auto start = SteadyClock::now();
    std::vector<pid_t> alive;
    for (pid_t pid : pids) {
        while (!process_ended(pid) && seconds_since(start) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!process_ended(pid)) {
            alive.push_back(pid);
            ::kill(pid, SIGKILL);
        }
    }
    return alive;
}

std::string pids_text(const std::vector<pid_t>& pids) {
    std::string out;
    for (pid_t p : pids) out += std::to_string(p) + " ";
    return out;
}

TEST(AnalysisDecode, FramesKeepComingAndKeysActAtOnceThroughATenSecondDecode) {
    PlayerHome h;
    const std::string pids = h.root / "decoder.pids";
    // A decoder that takes ten seconds, a tenth of a second of audio at a
    // time, with a child of its own that holds the pipe the whole time.
    write_fake_decoder(h, "sleep 30 & echo \"$$ $!\" >> '" + pids +
                              "'\n"
                              "i=0; while [ $i -lt 100 ]; do /usr/bin/head -c 8820 /dev/zero; sleep 0.1; i=$((i+1)); done\n");
    write_tone_wav(h.track("one.wav"), 440, 20, 0.3);
    write_tone_wav(h.track("two.wav"), 440, 20, 0.3);
    auto env = disk_audio_env(h);
    env["PATH"] = path_with_fake_first(h);
    auto s = start_player(env);
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "one"; }, 10));
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));

    auto pressed = SteadyClock::now();
    s->send("n");
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "two"; }, 5));
    EXPECT_LT(seconds_since(pressed), 0.5) << "the new title took more than a few frames";
    // The stand-in notes itself once its shell has started, later on a busy machine.
    ASSERT_TRUE(wait_for(*s, [&] { return count_lines(pids) == 2; }, 10)) << "no decode after 'n'";

    // Three seconds into the decode: frames at about 30 a second, none of
    // the half-second slices starved, and a key acts in the next frames.
    std::vector<std::size_t> per_slice;
    for (int slice = 0; slice < 6; ++slice) {
        const std::size_t before = complete_frames(*s);
        if (slice == 2) s->send("w");
        s->read_for(0.5);
        per_slice.push_back(complete_frames(*s) - before);
    }
    std::size_t total = 0;
    for (std::size_t n : per_slice) {
        total += n;
        EXPECT_GE(n, 8u) << "a half second with hardly a frame";
    }
    EXPECT_GE(total, 75u) << "frames in 3 s of the decode";
    EXPECT_EQ(shown_volume(last_complete_frame(s->raw_output())), 75);

    pressed = SteadyClock::now();
    s->send("q");
    const int status = s->wait_exit(5);
    const double took = seconds_since(pressed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_LT(took, 1.0) << "Q took more than a few frames during the decode";
    EXPECT_EQ(pids_text(survivors(pids)), "") << "decoders or their children outlived the player";
    EXPECT_EQ(pids_text(live_processes_mentioning(h.music)), "") << "a decoder outlived the player";
}

TEST(AnalysisDecode, CtrlCDuringADecodeInTheLoopQuitsCleanly) {
    PlayerHome h;
    const std::string pid_file = h.root / "decoder.pid";
    // The slow decode ignores the interrupt the terminal sends its whole
    // process group, so only the player can end it.
    write_fake_decoder(h, "trap '' INT\ncase \"$3\" in *slow*) echo $$ > '" + pid_file +
                              "'; exec /bin/sleep 30;; esac\nexec /usr/bin/head -c 88200 /dev/zero\n");
    write_tone_wav(h.track("a_quick.wav"), 440, 2, 0.3);
    write_tone_wav(h.track("b_slow.wav"), 440, 2, 0.3);
    auto env = disk_audio_env(h);
    env["PATH"] = path_with_fake_first(h);
    auto s = start_player(env);
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "a_quick"; }, 10));

    s->send("n");
    pid_t decoder = -1;
    ASSERT_TRUE(wait_for(*s, [&] { return (decoder = read_pid_file(pid_file)) > 0; }, 3)) << "no decode after 'n'";
    const auto pressed = SteadyClock::now();
    s->send("\x03");
    const int status = s->wait_exit(5);
    const double took = seconds_since(pressed);
    const bool gone = process_gone(decoder);
    reap_if_left(decoder);

    ASSERT_NE(status, -1) << "still running after Ctrl-C";
    EXPECT_LT(took, 2.0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(has(s->screen_text(), "[*] Orvane pure TUI audio state closed cleanly. Terminal restored.\n"));
    EXPECT_TRUE(same_attrs(s->initial_attrs(), s->current_attrs()));
    EXPECT_TRUE(gone) << "decoder " << decoder << " outlived the player";
}

TEST(AnalysisDecode, FirstFrameAppearsAtOnceWhileTheFirstTrackDecodes) {
    PlayerHome h;
    const std::string pid_file = h.root / "decoder.pid";
    write_fake_decoder(h, "echo $$ > '" + pid_file + "'\nexec /bin/sleep 30\n");
    write_tone_wav(h.track("first.wav"), 440, 2, 0.3);
    auto env = disk_audio_env(h);
    env["PATH"] = path_with_fake_first(h);
    const auto started = SteadyClock::now();
    auto s = start_player(env);
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "first"; }, 10));
    EXPECT_LT(seconds_since(started), 3.0) << "the first frame waited for the decoder";
    EXPECT_TRUE(has(last_complete_frame(s->raw_output()), "TRIG-SIM"));
    pid_t decoder = -1;
    ASSERT_TRUE(wait_for(*s, [&] { return (decoder = read_pid_file(pid_file)) > 0; }, 5)) << "no start-up decode";
    EXPECT_FALSE(process_ended(decoder));

    s->send("q");
    const int status = s->wait_exit(5);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(pids_text(survivors(pid_file)), "") << "decoder " << decoder << " outlived the player";
}

TEST(AnalysisDecode, TwentyQuickNextKeysLandOnTheRightTrackWithFramesThroughout) {
    PlayerHome h;
    const std::string pids = h.root / "decoder.pids";
    // The real decoder, noting each start.
    write_fake_decoder(h, "echo $$ >> '" + pids + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
    for (int i = 1; i <= 6; ++i) write_tone_wav(h.track("t" + std::to_string(i) + ".wav"), 220.0 * i, 12, 0.3);
    auto env = disk_audio_env(h);
    env["PATH"] = path_with_fake_first(h);
    auto s = start_player(env);
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return marked_track_number(f) == 1; }, 10));
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));

    // The decoders are counted as the player's children: each lives from its
    // start to the next key, while one at its lower priority on a busy
    // machine may be killed before it has run its first line.
    std::set<pid_t> decoders;
    const auto note_decoders = [&] {
        for (const auto& [pid, args] : children_of(s->pid()))
            if (args.find("ffmpeg") != std::string::npos) decoders.insert(pid);
    };
    ASSERT_TRUE(wait_for(*s, [&] { return note_decoders(), !decoders.empty(); }, 5)) << "no start-up decode";
    std::vector<std::size_t> per_press;
    for (int press = 0; press < 20; ++press) {
        const std::size_t before = complete_frames(*s);
        s->send("n");
        for (int look = 0; look < 10; ++look) {
            s->read_for(0.02);
            note_decoders();
        }
        per_press.push_back(complete_frames(*s) - before);
    }
    for (std::size_t i = 0; i < per_press.size(); ++i) EXPECT_GE(per_press[i], 2u) << "after press " << i + 1;

    // 20 steps through 6 tracks from the first: the third, and it stays there.
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return marked_track_number(f) == 3; }, 2));
    s->read_for(1.0);
    const std::string frame = last_complete_frame(s->raw_output());
    EXPECT_EQ(marked_track_number(frame), 3);
    EXPECT_EQ(now_playing_title(frame), "t3");
    EXPECT_TRUE(has(frame, "[PLAYING]"));

    s->send("q");
    const int status = s->wait_exit(5);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(decoders.size(), 21u) << "one decode at start-up and one per key";
    EXPECT_LE(count_lines(pids), 21u);
    EXPECT_EQ(pids_text(survivors(pids)), "");
    EXPECT_EQ(pids_text(live_processes_mentioning(h.music)), "");
}

// A mono 16-bit WAV of `seconds` of a 440 Hz tone at 8 kHz, written as one
// second repeated: 440 whole periods, so the seams are seamless.
void write_long_tone_wav(const std::string& path, int seconds) {
    constexpr int rate = 8000;
    const auto data_bytes = static_cast<std::uint32_t>(seconds) * rate * 2;
    std::ofstream f(path, std::ios::binary);
    write_wav_header(f, 1, rate, data_bytes);
    std::string second(rate * 2, '\0');
    for (int n = 0; n < rate; ++n) {
        const auto v = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::lround(0.3 * 32767 * std::sin(2 * std::numbers::pi * 440 * n / rate))));
        second[2 * static_cast<std::size_t>(n)] = static_cast<char>(v & 0xFF);
        second[2 * static_cast<std::size_t>(n) + 1] = static_cast<char>(v >> 8);
    }
    for (int k = 0; k < seconds; ++k) f.write(second.data(), static_cast<std::streamsize>(second.size()));
}

long status_kib(pid_t pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

TEST(AnalysisDecode, ThirtyMinuteTrackShowsItsTitleWithinAFewFramesAndStaysSmall) {
    PlayerHome h;
    write_tone_wav(h.track("a_short.wav"), 440, 20, 0.3);
    write_long_tone_wav(h.track("b_half_hour.wav"), 30 * 60);
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return has(f, "a_short") && has(f, "FFT-ACTIVE"); }, 10));
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));

    const auto pressed = SteadyClock::now();
    s->send("n");
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "b_half_hour"; }, 10));
    EXPECT_LT(seconds_since(pressed), 0.5) << "the title of a long track took more than a few frames";
    ASSERT_TRUE(wait_frame(
        *s, [](const std::string& f) { return now_playing_title(f) == "b_half_hour" && has(f, "FFT-ACTIVE"); }, 5));
    s->read_for(2.0);
    EXPECT_TRUE(has(last_complete_frame(s->raw_output()), "FFT-ACTIVE"));
    // The whole track as floats would be 300 MB; the window is a few hundred kB.
    const long peak_kib = status_kib(s->pid(), "VmHWM");
    EXPECT_GT(peak_kib, 0);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer holds what the decoders free for a while before reusing it.
    constexpr long most_kib = 128 * 1024;
#else
    constexpr long most_kib = 64 * 1024;
#endif
    EXPECT_LT(peak_kib, most_kib) << "peak resident memory";

    s->send("q");
    const int status = s->wait_exit(5);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(pids_text(live_processes_mentioning(h.music)), "");
}

}  // namespace
