// An album plays as one: a continuous tone cut in two files off a zero
// crossing, each half encoded on its own, played through by the real player
// on SDL's disk driver. The recorded sound has no silence at the seam, the
// second half's samples fall where the unbroken tone has them, and the
// dashboard moves to the second track when its first sample is heard.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/disk_audio_session.h"

namespace {

constexpr int RATE = 44100;
constexpr double FREQUENCY = 441.0;  // a period of exactly 100 samples
constexpr int PERIOD = 100;
constexpr long CUT = 66137;          // at a third of a period past a zero crossing
constexpr double SECONDS = 3.0;

struct SeamCase {
    const char* name;
    const char* extension;
    std::vector<std::string> codec;  // ffmpeg's output options
    double tolerance;                // samples the second half may be off
};
void PrintTo(const SeamCase& c, std::ostream* os) { *os << c.name; }

// The phase of the tone over `PERIOD * 10` samples of the left channel from
// frame `at`, in samples within the period.
double phase_at(const std::vector<std::int16_t>& s, std::size_t at) {
    double re = 0;
    double im = 0;
    for (int n = 0; n < PERIOD * 10; ++n) {
        const double x = s[2 * (at + static_cast<std::size_t>(n))];
        re += x * std::cos(2 * M_PI * n / PERIOD);
        im += x * std::sin(2 * M_PI * n / PERIOD);
    }
    return std::atan2(im, re) / (2 * M_PI) * PERIOD;
}

double phase_gap(double a, double b) {
    double d = std::fmod(b - a, PERIOD);
    if (d > PERIOD / 2.0) d -= PERIOD;
    if (d < -PERIOD / 2.0) d += PERIOD;
    return std::abs(d);
}

class Gapless : public ::testing::TestWithParam<SeamCase> {};

TEST_P(Gapless, TheSecondHalfFollowsTheLastSampleOfTheFirst) {
    const SeamCase& c = GetParam();
    PlayerHome h;
    const std::string whole = h.root / "whole.wav";
    const std::string a = h.root / "a.wav";
    const std::string b = h.root / "b.wav";
    const std::string freq = std::to_string(FREQUENCY);
    ASSERT_EQ(run_quiet({"sox", "-n", "-r", std::to_string(RATE), "-c", "2", "-b", "16", whole, "synth",
                         std::to_string(SECONDS), "sine", freq, "vol", "0.5"}),
              0);
    ASSERT_EQ(run_quiet({"sox", whole, a, "trim", "0", std::to_string(CUT) + "s"}), 0);
    ASSERT_EQ(run_quiet({"sox", whole, b, "trim", std::to_string(CUT) + "s"}), 0);
    for (const auto& [from, name] : {std::pair{a, "1_first"}, std::pair{b, "2_second"}}) {
        std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-i", from};
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        args.push_back(h.track(std::string(name) + c.extension));
        ASSERT_EQ(run_quiet(args), 0) << c.name;
    }
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "1_first"; }, 10));
    s->send(" ");
    // The output's size when the dashboard first names the second track.
    std::size_t shown_at = 0;
    const auto start = SteadyClock::now();
    while (seconds_since(start) < SECONDS + 3 && shown_at == 0) {
        s->read_for(0.005);
        if (now_playing_title(last_complete_frame(s->raw_output())) == "2_second") shown_at = output_size(h.output);
    }
    s->read_for(SECONDS - 1.5);
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GT(shown_at, 0u) << "the second track was never shown";

    const std::vector<std::int16_t> out = read_s16(h.output);
    std::size_t first = 0;  // the first sounding frame
    while (2 * first < out.size() && std::abs(out[2 * first]) < 200) ++first;
    ASSERT_LT(2 * (first + RATE * 2), out.size()) << "too little was heard";
    // A tone at this level is near zero for a sample at most around each crossing.
    std::size_t run = 0;
    std::size_t longest = 0;
    for (std::size_t i = first; i < first + static_cast<std::size_t>(RATE * (SECONDS - 0.3)); ++i) {
        run = std::abs(out[2 * i]) < 60 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LE(longest, 3u) << "silence at the seam: " << longest << " frames";
    // Ten periods at a time, from before the seam to after it: the phase
    // stays where the unbroken tone has it.
    const double before = phase_at(out, first + CUT - 20 * PERIOD);
    double worst = 0;
    for (long at = CUT - 10 * PERIOD; at < CUT + 40 * PERIOD; at += 10 * PERIOD)
        worst = std::max(worst, phase_gap(before, phase_at(out, first + static_cast<std::size_t>(at))));
    std::printf("[ seam     ] %s: longest near-silence %zu frames, phase off by %.2f samples, shown %.3f s after\n",
                c.name, longest, worst,
                (static_cast<double>(shown_at) / 4 - static_cast<double>(first + CUT)) / RATE);
    EXPECT_LE(worst, c.tolerance) << "the second half is out of place";
    // Moved when heard, not when primed: within a tenth of a second of the seam.
    EXPECT_NEAR(static_cast<double>(shown_at) / 4, static_cast<double>(first + CUT), 0.1 * RATE);
}

const SeamCase kSeams[] = {
    {"Wav", ".wav", {}, 0.5},
    {"Flac", ".flac", {"-c:a", "flac"}, 0.5},
    {"Mp3", ".mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 2},
    {"Vorbis", ".ogg", {"-c:a", "libvorbis"}, 2},
    {"Opus", ".opus", {"-c:a", "libopus", "-b:a", "128k"}, 2},
    // ffmpeg writes an MP4's edit list to the millisecond, 44 samples.
    {"M4a", ".m4a", {"-c:a", "aac", "-b:a", "192k"}, 44},
};
INSTANTIATE_TEST_SUITE_P(Formats, Gapless, ::testing::ValuesIn(kSeams),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
