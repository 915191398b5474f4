// The analysis as a user meets it: the real player decodes each track with
// whatever `ffmpeg` it finds on PATH (the real one, none, or a script that
// stands in for it) and draws the result.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "support/disk_audio_session.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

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

// Pumps the terminal until `done` holds.
bool wait_for(PtySession& s, const std::function<bool()>& done, double timeout_s) {
    const auto start = SteadyClock::now();
    while (!done()) {
        if (seconds_since(start) > timeout_s) return false;
        s.read_for(0.02);
    }
    return true;
}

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
                         [](const auto& info) { return std::string(info.param.name); });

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

TEST(AnalysisDecode, KeyTypedDuringADecodeActsInTheNextFrame) {
    PlayerHome h;
    const std::string pids = h.root / "decoder.pids";
    write_fake_decoder(h, "echo $$ >> '" + pids + "'\n/bin/sleep 1.5\nexec /usr/bin/head -c 88200 /dev/zero\n");
    write_tone_wav(h.track("one.wav"), 440, 3, 0.3);
    write_tone_wav(h.track("two.wav"), 440, 3, 0.3);
    auto env = disk_audio_env(h);
    env["PATH"] = path_with_fake_first(h);
    auto s = start_player(env);
    ASSERT_TRUE(wait_frame(
        *s, [](const std::string& f) { return now_playing_title(f) == "one" && shown_volume(f) == 70; }, 10));
    ASSERT_EQ(count_lines(pids), 1u) << "the first track is decoded at start-up";

    s->send("n");
    ASSERT_TRUE(wait_for(*s, [&] { return count_lines(pids) == 2; }, 3)) << "no decode after 'n'";
    const auto typed = SteadyClock::now();
    s->send("w");
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "two"; }, 5));
    EXPECT_GT(seconds_since(typed), 1.0) << "the key was not typed while the decoder ran";
    const int status = [&] {
        s->send("q");
        return s->wait_exit(5);
    }();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<std::string> complete;
    for (const std::string& f : s->frames())
        if (has(f, "╯")) complete.push_back(without_sgr(f));
    std::size_t first_two = 0;
    while (first_two < complete.size() && now_playing_title(complete[first_two]) != "two") ++first_two;
    ASSERT_LT(first_two, complete.size());
    ASSERT_GT(first_two, 0u);
    const std::string& before = complete[first_two - 1];
    const std::string& after = complete[first_two];
    EXPECT_EQ(now_playing_title(before), "one");
    EXPECT_EQ(shown_volume(before), 70);
    EXPECT_EQ(marked_track_number(after), 2);
    EXPECT_EQ(shown_volume(after), 75) << "the key typed during the decode must act before this frame";
    EXPECT_TRUE(has(after, "FFT-ACTIVE"));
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

TEST(AnalysisDecode, InterruptDuringTheStartUpDecodeFailsWithoutTouchingTheTerminal) {
    PlayerHome h;
    const std::string pid_file = h.root / "decoder.pid";
    write_fake_decoder(h, "trap '' INT\necho $$ > '" + pid_file + "'\nexec /bin/sleep 30\n");
    write_tone_wav(h.track("first.wav"), 440, 2, 0.3);
    auto env = disk_audio_env(h);
    env["PATH"] = path_with_fake_first(h);
    auto s = start_player(env);

    pid_t decoder = -1;
    ASSERT_TRUE(wait_for(*s, [&] { return (decoder = read_pid_file(pid_file)) > 0; }, 5)) << "no start-up decode";
    s->read_for(0.1);
    ASSERT_EQ(s->raw_output(), "") << "drawn before the first track was decoded";
    ::kill(s->pid(), SIGINT);
    const int status = s->wait_exit(3);
    const bool gone = process_gone(decoder);
    reap_if_left(decoder);

    ASSERT_NE(status, -1) << "still running after the interrupt";
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
        << "status " << status;
    EXPECT_FALSE(has(s->screen_text(), "closed cleanly"));
    EXPECT_TRUE(same_attrs(s->initial_attrs(), s->current_attrs()));
    EXPECT_TRUE(gone) << "decoder " << decoder << " outlived the player";
}

}  // namespace
