#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/player.h"
#include "visuals/analysis.h"
#include "visuals/sample_buffer.h"

namespace {

using Bins = std::vector<std::pair<int, int>>;

// Worked out by hand from 20 * 1000^(k/33) Hz and 2048 / 44100 bins per Hz.
const Bins kBarBins = {
    {0, 1},     {1, 2},     {1, 2},     {1, 2},     {2, 3},     {2, 3},     {3, 4},     {4, 5},     {4, 6},
    {6, 7},     {7, 9},     {9, 11},    {11, 14},   {14, 17},   {17, 21},   {21, 26},   {26, 32},   {32, 40},
    {40, 49},   {49, 61},   {61, 75},   {75, 92},   {92, 114},  {114, 141}, {141, 174}, {174, 214}, {214, 264},
    {264, 326}, {326, 402}, {402, 495}, {495, 611}, {611, 753}, {753, 928},
};

constexpr double kRise = 0.38;
constexpr double kFall = 0.18;
constexpr double kDecay = 0.15;

// ---------------------------------------------------------------------------
// Independent reference: a direct DFT in long double over the same float samples.

std::vector<long double> reference_magnitudes(std::span<const float> chunk) {
    constexpr int N = FFT_SIZE;
    const long double two_pi = 2.0L * std::numbers::pi_v<long double>;
    std::vector<long double> c(N), s(N);
    for (int m = 0; m < N; ++m) {
        c[m] = std::cos(two_pi * m / N);
        s[m] = std::sin(two_pi * m / N);
    }
    std::vector<long double> x(N);
    for (int n = 0; n < N; ++n) x[n] = chunk[n] * (0.5L - 0.5L * std::cos(two_pi * n / (N - 1)));
    std::vector<long double> mags(N / 2 + 1);
    for (int k = 0; k <= N / 2; ++k) {
        long double re = 0, im = 0;
        for (int n = 0; n < N; ++n) {
            const int m = static_cast<int>((static_cast<long long>(k) * n) % N);
            re += x[n] * c[m];
            im -= x[n] * s[m];
        }
        mags[k] = std::sqrt(re * re + im * im);
    }
    return mags;
}

// The unclamped, volume-free bar values (db + 45) / 42 of a window.
std::vector<long double> reference_normalized(std::span<const float> chunk) {
    const std::vector<long double> mags = reference_magnitudes(chunk);
    std::vector<long double> out;
    for (const auto& [start, end] : kBarBins) {
        long double sum = 0;
        for (int k = start; k < end; ++k) sum += mags[k];
        const long double mean = sum / (end - start);
        out.push_back((20.0L * std::log10(mean + 1e-05L) + 45.0L) / 42.0L);
    }
    return out;
}

double clamp_level(long double v) { return static_cast<double>(std::clamp<long double>(v, 0.02L, 1.0L)); }

double eased(double h, double target) { return h + (target - h) * (target > h ? kRise : kFall); }

// ---------------------------------------------------------------------------
// Signals

std::vector<float> sine_at_bin_100(std::size_t count, double amplitude = 0.05) {
    std::vector<float> s(count);
    for (std::size_t n = 0; n < count; ++n)
        s[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 100.0 * static_cast<double>(n) / 2048));
    return s;
}

std::vector<float> alternating(std::size_t count, float amplitude) {
    std::vector<float> s(count);
    for (std::size_t n = 0; n < count; ++n) s[n] = (n % 2 == 0) ? amplitude : -amplitude;
    return s;
}

std::vector<float> noise(std::size_t count, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> s(count);
    for (float& v : s) v = dist(rng);
    return s;
}

std::vector<float> tones(std::size_t count, std::initializer_list<std::pair<double, double>> bin_and_amplitude) {
    std::vector<float> s(count);
    for (std::size_t n = 0; n < count; ++n) {
        double v = 0;
        for (const auto& [bin, amp] : bin_and_amplitude)
            v += amp * std::sin(2.0 * std::numbers::pi * bin * static_cast<double>(n) / 2048);
        s[n] = static_cast<float>(v);
    }
    return s;
}

// ---------------------------------------------------------------------------
// A player with no start-up, no audio and the band layout in place.

struct AnalysisRig {
    std::unique_ptr<TUIPlayer> player;

    explicit AnalysisRig(bool analysis = true) {
        PlayerOptions o;
        o.caps = {.UNIX_MODE = false, .AUDIO_AVAILABLE = false, .ANALYSIS_AVAILABLE = analysis};
        o.start_up = false;
        o.clock = [] { return 0.0; };
        player = std::make_unique<TUIPlayer>(std::move(o));
        player->setup_fft_frequency_bands();
    }
    TUIPlayer& p() { return *player; }

    void load(const std::vector<float>& samples) {
        SampleBuffer buf;
        for (float v : samples) buf.push_back(v);
        player->pcm_data = std::move(buf);
        player->real_fft_enabled = true;
    }
    // A clock position half a sample into `index`, so that rounding can't move it.
    void seek_sample(long long index) { player->track_elapsed = (static_cast<double>(index) + 0.5) / SAMPLE_RATE; }
    void set_heights(double h) { std::fill(player->eq_heights.begin(), player->eq_heights.end(), h); }

    // Targets recovered from one rising step from 0 (every target is at least 0.02).
    std::vector<double> targets_at(double vol) {
        set_heights(0.0);
        player->analyze_audio_frame(vol);
        std::vector<double> t;
        for (double h : player->eq_heights) t.push_back(h / kRise);
        return t;
    }
};

// ---------------------------------------------------------------------------
// Band layout

TEST(BandLayout, MatchesTheLogSpacedTable) {
    // Cross-check the literal table against the edge formula in long double;
    // no edge lies near a bin boundary, so the truncations are unambiguous.
    for (int i = 0; i < 33; ++i) {
        auto bin = [](int k) {
            const long double edge = 20.0L * std::pow(1000.0L, k / 33.0L);
            return static_cast<int>(std::trunc(edge * 2048.0L / 44100.0L));
        };
        int start = bin(i), end = bin(i + 1);
        if (end <= start) end = start + 1;
        ASSERT_EQ(kBarBins[i], std::make_pair(start, end)) << "bar " << i;
    }

    EXPECT_EQ(compute_bar_bins(33), kBarBins);

    AnalysisRig rig;
    EXPECT_EQ(rig.p().bar_bins, kBarBins);
    EXPECT_NE(rig.p().analyzer, nullptr);
}

TEST(BandLayout, KnownRowsAndTheSharedLowBins) {
    struct Row {
        int bar;
        int start;
        int end;
    };
    const Row rows[] = {
        {0, 0, 1},   {1, 1, 2},    {2, 1, 2},     {3, 1, 2},     {4, 2, 3},     {5, 2, 3},     {6, 3, 4},
        {7, 4, 5},   {8, 4, 6},    {16, 26, 32},  {21, 75, 92},  {22, 92, 114}, {31, 611, 753}, {32, 753, 928},
    };
    const Bins bins = compute_bar_bins(33);
    ASSERT_EQ(bins.size(), 33u);
    for (const Row& r : rows) EXPECT_EQ(bins[r.bar], std::make_pair(r.start, r.end)) << "bar " << r.bar;
    int highest = 0;
    for (const auto& [start, end] : bins) {
        EXPECT_LT(start, end);
        highest = std::max(highest, end - 1);
    }
    EXPECT_EQ(highest, 927);
}

TEST(BandLayout, WithoutAnalysisThereIsNoLayoutAndEveryTickDecays) {
    AnalysisRig rig(false);
    EXPECT_TRUE(rig.p().bar_bins.empty());
    EXPECT_EQ(rig.p().analyzer, nullptr);

    rig.load(alternating(8192, 0.5f));
    rig.set_heights(0.5);
    rig.seek_sample(100);
    rig.p().analyze_audio_frame(0.7);
    EXPECT_EQ(rig.p().wave_history.back(), 0.02);
    for (double h : rig.p().eq_heights) EXPECT_DOUBLE_EQ(h, 0.5 + (0.02 - 0.5) * kDecay);
}

// ---------------------------------------------------------------------------
// Transform

TEST(SpectrumMagnitudes, SineOnBin100) {
    const std::vector<float> chunk = sine_at_bin_100(2048);
    SpectrumAnalyzer analyzer;
    const std::span<const double> mags = analyzer.magnitudes(chunk, 1025);
    ASSERT_EQ(mags.size(), 1025u);
    EXPECT_NEAR(mags[99], 12.80, 0.01);
    EXPECT_NEAR(mags[100], 25.59, 0.01);
    EXPECT_NEAR(mags[101], 12.80, 0.01);
    for (std::size_t k = 0; k < mags.size(); ++k) {
        if (k < 99 || k > 101) {
            EXPECT_LT(mags[k], 0.005) << "bin " << k;
        }
    }
}

TEST(SpectrumMagnitudes, MatchDirectTransformAcrossReusedCalls) {
    struct Case {
        const char* name;
        std::vector<float> chunk;
    };
    const Case cases[] = {
        {"noise", noise(2048, 0.8f, 7)},
        {"constant", std::vector<float>(2048, 0.5f)},
        {"two tones off-bin", tones(2048, {{37.3, 0.4}, {512.77, 0.3}})},
        {"near full scale", alternating(2048, -1.0f)},
        {"sine again", sine_at_bin_100(2048)},
    };
    // One analyzer for every case: each call must start from its own input alone.
    SpectrumAnalyzer analyzer;
    for (const Case& c : cases) {
        const std::vector<long double> ref = reference_magnitudes(c.chunk);
        const std::span<const double> mags = analyzer.magnitudes(c.chunk, 1025);
        ASSERT_EQ(mags.size(), 1025u) << c.name;
        for (std::size_t k = 0; k < mags.size(); ++k)
            ASSERT_NEAR(mags[k], static_cast<double>(ref[k]), 1e-9 * (1.0 + static_cast<double>(ref[k])))
                << c.name << " bin " << k;
    }
}

TEST(SpectrumMagnitudes, SymmetricHannWeightsAConstant) {
    // The symmetric window sums to (N - 1) / 2, not N / 2 as a periodic one would.
    SpectrumAnalyzer analyzer;
    const std::vector<float> ones(2048, 1.0f);
    EXPECT_NEAR(analyzer.magnitudes(ones, 1)[0], 1023.5, 1e-9);
}

TEST(SpectrumMagnitudes, BinCountIsCappedAtTheHalfSpectrum) {
    SpectrumAnalyzer analyzer;
    const std::vector<float> chunk = noise(2048, 0.5f, 3);
    EXPECT_EQ(analyzer.magnitudes(chunk, 928).size(), 928u);
    EXPECT_EQ(analyzer.magnitudes(chunk, 5000).size(), 1025u);
}

// ---------------------------------------------------------------------------
// Per-tick analysis

TEST(FrameAnalysis, SineOnBin100DrivesBar22Only) {
    const std::vector<float> samples = sine_at_bin_100(4096);
    const long double normalized = reference_normalized(std::span(samples).first(2048))[22];
    ASSERT_NEAR(static_cast<double>(normalized), 1.246, 0.001);

    struct Case {
        double vol;
        double target;
    };
    const Case cases[] = {{0.7, 0.872}, {0.5, 0.623}, {1.0, 1.0}};
    for (const Case& c : cases) {
        AnalysisRig rig;
        rig.load(samples);
        rig.p().track_elapsed = 0.0;
        const std::vector<double> before = rig.p().wave_history;
        rig.set_heights(0.02);
        rig.p().eq_heights[22] = 0.0;
        rig.p().analyze_audio_frame(c.vol);

        const double expected_target = clamp_level(normalized * c.vol);
        EXPECT_NEAR(expected_target, c.target, 0.001) << c.vol;
        EXPECT_NEAR(rig.p().eq_heights[22], expected_target * kRise, 1e-9) << c.vol;
        for (int i = 0; i < 33; ++i) {
            if (i != 22) {
                EXPECT_DOUBLE_EQ(rig.p().eq_heights[i], 0.02) << "vol " << c.vol << " bar " << i;
            }
        }

        EXPECT_NEAR(rig.p().wave_history.back(), 0.05 / std::numbers::sqrt2 * 4.2, 1e-4);
        EXPECT_NEAR(rig.p().wave_history.back(), 0.148, 0.0005);
        for (std::size_t k = 0; k + 1 < before.size(); ++k) EXPECT_EQ(rig.p().wave_history[k], before[k + 1]);
    }

    // At volume 70 the first step from 0 reaches about a third.
    AnalysisRig rig;
    rig.load(samples);
    rig.set_heights(0.0);
    rig.p().analyze_audio_frame(0.7);
    EXPECT_NEAR(rig.p().eq_heights[22], 0.331, 0.001);
}

TEST(FrameAnalysis, SilenceEasesEveryBarTowardsTheFloor) {
    AnalysisRig rig;
    rig.load(std::vector<float>(8192, 0.0f));
    rig.seek_sample(1000);
    std::vector<double> start(33);
    for (int i = 0; i < 33; ++i) start[i] = (i % 4) * 0.33;  // 0, 0.33, 0.66, 0.99, ...
    rig.p().eq_heights = start;
    rig.p().wave_history.back() = 0.7;
    rig.p().analyze_audio_frame(1.0);
    for (int i = 0; i < 33; ++i) EXPECT_NEAR(rig.p().eq_heights[i], eased(start[i], 0.02), 1e-15) << "bar " << i;
    EXPECT_EQ(rig.p().wave_history.back(), 0.02);
    EXPECT_EQ(rig.p().wave_history[31], 0.7);
}

TEST(FrameAnalysis, WavelineFollowsRmsTimesGainWithinFloorAndCeiling) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        double level;
        double tolerance;
    };
    const double just_over = 1.0 / 4.2 * 1.001;
    const Case cases[] = {
        {"rms 0.25", alternating(4096, 0.25f), 1.0, 0.0},
        {"rms just over 1/4.2", alternating(4096, static_cast<float>(just_over)), 1.0, 0.0},
        {"full-scale", alternating(4096, -1.0f), 1.0, 0.0},
        {"sine of peak 0.5", sine_at_bin_100(4096, 0.5), 1.0, 0.0},
        {"rms 0.2", alternating(4096, 0.2f), 0.84, 1e-4},
        {"rms 0.1", alternating(4096, 0.1f), 0.42, 1e-4},
        {"rms 0.001 hits the floor", alternating(4096, 0.001f), 0.02, 0.0},
    };
    for (const Case& c : cases) {
        // The level does not depend on the volume.
        for (double vol : {0.05, 0.7, 1.0}) {
            AnalysisRig rig;
            rig.load(c.samples);
            rig.seek_sample(17);
            rig.p().analyze_audio_frame(vol);
            if (c.tolerance == 0.0)
                EXPECT_EQ(rig.p().wave_history.back(), c.level) << c.name << " vol " << vol;
            else
                EXPECT_NEAR(rig.p().wave_history.back(), c.level, c.tolerance) << c.name << " vol " << vol;
        }
    }
}

TEST(FrameAnalysis, WindowMustEndBeforeTheLastSample) {
    struct Case {
        const char* name;
        std::size_t count;
        double elapsed;
        bool analyses;
    };
    const auto at = [](double index) { return (index + 0.5) / SAMPLE_RATE; };
    const Case cases[] = {
        {"window ends one sample before the end", 4096, at(2047), true},
        {"window ends on the end", 4096, at(2048), false},
        {"window runs past the end", 4096, at(3000), false},
        {"clock far past the end", 4096, 10.0, false},
        {"shortest track that can be analysed", 2049, 0.0, true},
        {"exactly 2048 samples", 2048, 0.0, false},
        {"2047 samples", 2047, 0.0, false},
        {"one sample", 1, 0.0, false},
        {"no samples", 0, 0.0, false},
        {"clock set back a second", 44100, -1.0, false},
        {"clock one and a half samples below zero", 44100, -1.5 / SAMPLE_RATE, false},
        {"clock less than a sample below zero truncates to 0", 44100, -0.5 / SAMPLE_RATE, true},
    };
    for (const Case& c : cases) {
        AnalysisRig rig;
        rig.load(alternating(c.count, 0.5f));
        rig.p().track_elapsed = c.elapsed;
        rig.set_heights(0.5);
        rig.p().analyze_audio_frame(1.0);
        const double decayed = 0.5 + (0.02 - 0.5) * kDecay;
        if (c.analyses) {
            EXPECT_EQ(rig.p().wave_history.back(), 1.0) << c.name;
            EXPECT_NE(rig.p().eq_heights[10], decayed) << c.name;
        } else {
            EXPECT_EQ(rig.p().wave_history.back(), 0.02) << c.name;
            for (double h : rig.p().eq_heights) EXPECT_DOUBLE_EQ(h, decayed) << c.name;
        }
    }
}

TEST(FrameAnalysis, WindowStartsAtTheClockAndIsHannWeighted) {
    // A lone impulse at sample P: it appears in the window starting at
    // P - m exactly when 0 <= m < 2048, with the Hann weight w(m), giving a
    // flat spectrum of 0.9 * w(m) in every bin.
    constexpr long long P = 10000;
    std::vector<float> samples(20000, 0.0f);
    samples[P] = 0.9f;
    const double impulse_level = 0.9 / std::sqrt(2048.0) * 4.2;

    struct Case {
        long long m;  // the impulse's position inside the window
        bool in_window;
    };
    const Case cases[] = {{-1, false}, {0, true}, {1, true}, {700, true}, {1024, true}, {2047, true}, {2048, false}};
    for (const Case& c : cases) {
        AnalysisRig rig;
        rig.load(samples);
        rig.seek_sample(P - c.m);
        const std::vector<long double> normalized =
            reference_normalized(std::span(samples).subspan(static_cast<std::size_t>(P - c.m), 2048));
        const std::vector<double> targets = rig.targets_at(0.5);
        EXPECT_NEAR(rig.p().wave_history.back(), c.in_window ? impulse_level : 0.02, 1e-6) << "m " << c.m;
        for (int i = 0; i < 33; ++i)
            EXPECT_NEAR(targets[i], clamp_level(normalized[i] * 0.5L), 1e-9) << "m " << c.m << " bar " << i;
        if (c.m == 1024) {
            // Mid-window the weight is ~1: 20 log10(0.9) dB in every bar.
            for (double t : targets) EXPECT_NEAR(t, (20 * std::log10(0.9) + 45) / 42 * 0.5, 1e-5);
        }
        if (c.m == 0 || c.m == 2047) {
            // The symmetric window is zero at both ends.
            for (double t : targets) EXPECT_NEAR(t, 0.02, 1e-12);
        }
    }
}

TEST(FrameAnalysis, HalvingTheVolumeHalvesTargetsBetweenTheFloorAndCeiling) {
    // A loud low tone, a moderate tone on bar 22, a quiet one on bar 27 and a
    // very quiet one on bar 31; the other bars hear almost nothing.
    const std::vector<float> samples =
        tones(4096, {{10.0, 0.9}, {100.0, 0.05}, {300.0, 0.002}, {680.0, 0.0009}});
    const std::vector<long double> normalized = reference_normalized(std::span(samples).first(2048));

    AnalysisRig rig;
    rig.load(samples);
    rig.p().track_elapsed = 0.0;
    const std::vector<double> full = rig.targets_at(1.0);
    const double full_level = rig.p().wave_history.back();
    const std::vector<double> half = rig.targets_at(0.5);
    EXPECT_EQ(rig.p().wave_history.back(), full_level);

    int exact_halves = 0, stays_at_ceiling = 0, leaves_ceiling = 0, to_floor = 0;
    for (int i = 0; i < 33; ++i) {
        EXPECT_NEAR(full[i], clamp_level(normalized[i]), 1e-9) << "bar " << i;
        EXPECT_NEAR(half[i], clamp_level(normalized[i] * 0.5L), 1e-9) << "bar " << i;
        if (full[i] >= 0.04 && full[i] < 1.0 - 1e-9) {
            EXPECT_NEAR(half[i], full[i] / 2, 1e-9) << "bar " << i;
            ++exact_halves;
        } else if (full[i] > 1.0 - 1e-9) {
            if (normalized[i] * 0.5L >= 1.0L) {
                EXPECT_NEAR(half[i], 1.0, 1e-12) << "bar " << i;
                ++stays_at_ceiling;
            } else {
                EXPECT_NEAR(half[i], static_cast<double>(normalized[i] / 2), 1e-9) << "bar " << i;
                EXPECT_LT(half[i], 1.0) << "bar " << i;
                ++leaves_ceiling;
            }
        } else {
            EXPECT_NEAR(half[i], 0.02, 1e-12) << "bar " << i;
            if (full[i] > 0.021) ++to_floor;  // a target above the floor that halves below it
        }
    }
    // The signal must exercise every branch.
    EXPECT_GT(exact_halves, 0);
    EXPECT_GT(stays_at_ceiling, 0);
    EXPECT_GT(leaves_ceiling, 0);
    EXPECT_GT(to_floor, 0);
}

TEST(FrameAnalysis, BarsRiseBy38AndFallBy18PercentOfTheGap) {
    const std::vector<float> samples = sine_at_bin_100(4096);
    const double target = clamp_level(reference_normalized(std::span(samples).first(2048))[22] * 0.7L);
    for (double start : {0.0, 0.5, target, 0.95, 1.0}) {
        AnalysisRig rig;
        rig.load(samples);
        rig.p().eq_heights[22] = start;
        rig.p().analyze_audio_frame(0.7);
        const double expected = start + (target - start) * (target > start ? 0.38 : 0.18);
        EXPECT_NEAR(rig.p().eq_heights[22], expected, 1e-9) << "from " << start;
    }

    // Several ticks on one window: the gap shrinks by 0.62 each time.
    AnalysisRig rig;
    rig.load(samples);
    rig.p().eq_heights[22] = 0.0;
    for (int tick = 1; tick <= 6; ++tick) {
        rig.p().analyze_audio_frame(0.7);
        EXPECT_NEAR(target - rig.p().eq_heights[22], target * std::pow(0.62, tick), 1e-9) << "tick " << tick;
    }
}

TEST(FrameAnalysis, BarsSharingABinGetEqualHeights) {
    for (unsigned seed : {1u, 2u, 3u}) {
        AnalysisRig rig;
        rig.load(noise(4096, 0.6f, seed));
        rig.set_heights(0.3);
        rig.p().analyze_audio_frame(0.8);
        EXPECT_EQ(rig.p().eq_heights[1], rig.p().eq_heights[2]);
        EXPECT_EQ(rig.p().eq_heights[2], rig.p().eq_heights[3]);
        EXPECT_EQ(rig.p().eq_heights[4], rig.p().eq_heights[5]);
    }
}

TEST(FrameAnalysis, AWindowOfTheTrackAnalysesLikeTheWholeTrackWhereItHoldsTheSamples) {
    // The capture keeps only samples [begin, end) of the track; where the
    // 2048-sample window at the clock lies inside them the result is the whole
    // track's, byte for byte, and anywhere else the bars decay.
    const std::vector<float> track = noise(40000, 0.6f, 5);
    constexpr std::size_t begin = 10000, end = 30000;
    struct Case {
        const char* name;
        long long index;
        bool analyses;
    };
    const Case cases[] = {
        {"window at the start of what is held", begin, true},
        {"window in the middle", 20000, true},
        {"window ends one sample before the end held", end - 2049, true},
        {"window ends on the end held", end - 2048, false},
        {"window runs past what has arrived", end - 100, false},
        {"clock one sample before what is held", begin - 1, false},
        {"clock far behind what is held", 100, false},
    };
    for (const Case& c : cases) {
        AnalysisRig whole;
        whole.load(track);
        AnalysisRig windowed;
        SampleBuffer held;
        held.skip(begin);
        for (std::size_t k = begin; k < end; ++k) held.push_back(track[k]);
        windowed.p().pcm_data = std::move(held);
        windowed.p().real_fft_enabled = true;
        for (AnalysisRig* rig : {&whole, &windowed}) {
            rig->seek_sample(c.index);
            for (int i = 0; i < 33; ++i) rig->p().eq_heights[static_cast<std::size_t>(i)] = 0.03 * i;
            rig->p().analyze_audio_frame(0.8);
        }
        const double decayed0 = 0.0 + (0.02 - 0.0) * kDecay;
        if (c.analyses) {
            EXPECT_EQ(windowed.p().eq_heights, whole.p().eq_heights) << c.name;
            EXPECT_EQ(windowed.p().wave_history, whole.p().wave_history) << c.name;
            EXPECT_GT(windowed.p().wave_history.back(), 0.02) << c.name;
        } else {
            EXPECT_EQ(windowed.p().wave_history.back(), 0.02) << c.name;
            EXPECT_DOUBLE_EQ(windowed.p().eq_heights[0], decayed0) << c.name;
            for (int i = 1; i < 33; ++i)
                EXPECT_DOUBLE_EQ(windowed.p().eq_heights[static_cast<std::size_t>(i)], 0.03 * i + (0.02 - 0.03 * i) * kDecay)
                    << c.name << " bar " << i;
        }
    }
}

TEST(FrameAnalysis, NoSamplesDecays) {
    AnalysisRig rig;
    rig.p().pcm_data.reset();
    rig.set_heights(0.5);
    rig.p().analyze_audio_frame(0.7);
    EXPECT_EQ(rig.p().wave_history.back(), 0.02);
    for (double h : rig.p().eq_heights) EXPECT_DOUBLE_EQ(h, 0.5 + (0.02 - 0.5) * kDecay);
}

}  // namespace
