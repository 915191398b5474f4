/*
 * Checks the way from a window of 2048 samples to the heights of 33 bars. The analyzer turns the
 * window into magnitudes, derives a level for each bar from its range of bins, scales it by the
 * volume, clamps it to a target and eases the height towards that target. The heights belong to
 * the caller and carry over from step to step, while one analyzer is reused for unrelated inputs
 * to show that none affects the next. Expected values come from separate long double calculations,
 * and the idle functions move the heights without any audio.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

#include "support/band_signals.h"
#include "visuals/fft_bands.h"

namespace {

constexpr int kBars = 33;

// The targets of one rising step from 0 (every target is at least the floor,
// so a step from 0 always rises).
std::vector<double> targets_of(SpectrumAnalyzer& analyzer, std::span<const float> chunk, double vol) {
    std::vector<double> heights(kBars, 0.0);
    analyzer.step(chunk, kBarBins, vol, heights);
    // From 0 a step leaves target * RISE_EASING, so the division recovers the target: 0.0076 /
    // 0.38 = 0.02.
    for (double& h : heights) h /= RISE_EASING;
    return heights;
}

// ---------------------------------------------------------------------------
// Band layout

TEST(BandLayout, MatchesTheLogSpacedTable) {
    // Cross-check the literal table against the edge formula in long double;
    // no edge lies near a bin boundary, so the truncations are unambiguous.
    for (int i = 0; i < kBars; ++i) {
        // Edge k lies at 20 * 1000^(k/33) Hz, which runs from 20 Hz to 20 kHz. Multiplying by 2048
        // / 44100 gives the bin: edge 22 is 2000 Hz, or 92.88, truncated to 92.
        auto bin = [](int k) {
            const long double edge = 20.0L * std::pow(1000.0L, k / 33.0L);
            return static_cast<int>(std::trunc(edge * 2048.0L / 44100.0L));
        };
        int start = bin(i), end = bin(i + 1);
        // Low edges are closer together than bins. Edges 1 and 2 both fall in bin 1, so bar 1
        // would be empty without this and becomes 1 to 2, the end being exclusive.
        if (end <= start) end = start + 1;
        ASSERT_EQ(kBarBins[i], std::make_pair(start, end)) << "bar " << i;
    }
    EXPECT_EQ(compute_bar_bins(kBars), kBarBins);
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
    const BarBins bins = compute_bar_bins(kBars);
    ASSERT_EQ(bins.size(), 33u);
    for (const Row& r : rows) EXPECT_EQ(bins[r.bar], std::make_pair(r.start, r.end)) << "bar " << r.bar;
    int highest = 0;
    for (const auto& [start, end] : bins) {
        EXPECT_LT(start, end);
        highest = std::max(highest, end - 1);
    }
    // The last edge, 20 kHz, is 928.8 and truncates to the exclusive end 928, so a caller needs
    // 928 magnitudes to serve every bar.
    EXPECT_EQ(highest, 927);
}

// ---------------------------------------------------------------------------
// Transform

TEST(SpectrumMagnitudes, SineOnBin100) {
    const std::vector<float> chunk = sine_at_bin_100(2048);
    SpectrumAnalyzer analyzer;
    const std::span<const double> mags = analyzer.magnitudes(chunk, 1025);
    ASSERT_EQ(mags.size(), 1025u);
    EXPECT_NEAR(mags[99], 12.80, 0.01);
    // The peak is amplitude * window sum / 2, here 0.05 * 1023.5 / 2 = 25.59. A Hann window
    // spreads half of that into each neighbouring bin and next to nothing further out.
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
        // The tolerance is absolute near zero and relative for strong bins: 1e-9 at 0, but about
        // 2.7e-8 at 25.59.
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
    // Real input of 2048 samples has 2048 / 2 + 1 = 1025 distinct bins, and the rest would mirror
    // them, so a larger request is cut down.
    EXPECT_EQ(analyzer.magnitudes(chunk, 5000).size(), 1025u);
}

// ---------------------------------------------------------------------------
// Bars and level

TEST(SpectrumStep, SineOnBin100DrivesBar22Only) {
    const std::vector<float> chunk = sine_at_bin_100(2048);
    const long double normalized = reference_normalized(chunk)[22];
    ASSERT_NEAR(static_cast<double>(normalized), 1.246, 0.001);

    struct Case {
        double vol;
        double target;
    };
    SpectrumAnalyzer analyzer;
    // The bar's level of 1.246 gives 0.872 at volume 0.7 and 0.623 at 0.5. At 1.0 it exceeds the
    // ceiling and is held at 1.
    for (const Case c : {Case{0.7, 0.872}, Case{0.5, 0.623}, Case{1.0, 1.0}}) {
        // The other bars start at the floor, where a floor target leaves them unmoved, so any
        // leaked signal would show. Bins 99 to 101 all lie within bar 22, which covers 92 to 113.
        std::vector<double> heights(kBars, HEIGHT_FLOOR);
        heights[22] = 0.0;
        analyzer.step(chunk, kBarBins, c.vol, heights);
        const double expected_target = clamp_level(normalized * c.vol);
        EXPECT_NEAR(expected_target, c.target, 0.001) << c.vol;
        EXPECT_NEAR(heights[22], expected_target * RISE_EASING, 1e-9) << c.vol;
        for (int i = 0; i < kBars; ++i) {
            if (i != 22) {
                EXPECT_DOUBLE_EQ(heights[i], HEIGHT_FLOOR) << "vol " << c.vol << " bar " << i;
            }
        }
    }
    // At volume 70 the first step from 0 reaches about a third.
    std::vector<double> heights(kBars, 0.0);
    analyzer.step(chunk, kBarBins, 0.7, heights);
    EXPECT_NEAR(heights[22], 0.331, 0.001);
    // A sine's RMS is its peak over the square root of 2: 0.05 gives 0.0354, and a gain of 4.2
    // makes that about 0.148. Volume plays no part in this level.
    EXPECT_NEAR(window_level(chunk), 0.05 / std::numbers::sqrt2 * LEVEL_GAIN, 1e-4);
    EXPECT_NEAR(window_level(chunk), 0.148, 0.0005);
}

TEST(SpectrumStep, SilenceEasesEveryBarTowardsTheFloor) {
    const std::vector<float> silence(2048, 0.0f);
    std::vector<double> heights(kBars);
    // Bars starting at 0 are below the floor, so silence raises them, to 0.38 * 0.02 = 0.0076. The
    // others fall: 0.33 goes to 0.33 - 0.18 * 0.31 = 0.2742.
    for (int i = 0; i < kBars; ++i) heights[i] = (i % 4) * 0.33;  // 0, 0.33, 0.66, 0.99, ...
    const std::vector<double> start = heights;
    SpectrumAnalyzer analyzer;
    analyzer.step(silence, kBarBins, 1.0, heights);
    for (int i = 0; i < kBars; ++i) EXPECT_NEAR(heights[i], eased(start[i], HEIGHT_FLOOR), 1e-15) << "bar " << i;
    EXPECT_EQ(window_level(silence), HEIGHT_FLOOR);
}

TEST(SpectrumStep, LevelIsRmsTimesGainWithinFloorAndCeiling) {
    struct Case {
        const char* name;
        std::vector<float> chunk;
        double level;
        double tolerance;
    };
    // The margin of 0.1 % keeps the value above 1 / gain after it is narrowed to float.
    const double just_over = 1.0 / LEVEL_GAIN * 1.001;
    const Case cases[] = {
        {"rms 0.25", alternating(2048, 0.25f), 1.0, 0.0},
        {"rms just over 1/gain", alternating(2048, static_cast<float>(just_over)), 1.0, 0.0},
        {"full-scale", alternating(2048, -1.0f), 1.0, 0.0},
        {"sine of peak 0.5", sine_at_bin_100(2048, 0.5), 1.0, 0.0},
        {"rms 0.2", alternating(2048, 0.2f), 0.84, 1e-4},
        {"rms 0.1", alternating(2048, 0.1f), 0.42, 1e-4},
        {"rms 0.001 hits the floor", alternating(2048, 0.001f), 0.02, 0.0},
    };
    for (const Case& c : cases) {
        // A clamped level is exactly the floor or the ceiling and can be compared for equality.
        // One in between, such as 0.2 * 4.2 = 0.84, carries float rounding.
        if (c.tolerance == 0.0)
            EXPECT_EQ(window_level(c.chunk), c.level) << c.name;
        else
            EXPECT_NEAR(window_level(c.chunk), c.level, c.tolerance) << c.name;
    }
}

TEST(SpectrumStep, HalvingTheVolumeHalvesTargetsBetweenTheFloorAndCeiling) {
    // A loud low tone, a moderate tone on bar 22, a quiet one on bar 27 and a
    // very quiet one on bar 31; the other bars hear almost nothing.
    const std::vector<float> chunk = tones(2048, {{10.0, 0.9}, {100.0, 0.05}, {300.0, 0.002}, {680.0, 0.0009}});
    const std::vector<long double> normalized = reference_normalized(chunk);
    SpectrumAnalyzer analyzer;
    const std::vector<double> full = targets_of(analyzer, chunk, 1.0);
    const std::vector<double> half = targets_of(analyzer, chunk, 0.5);

    int exact_halves = 0, stays_at_ceiling = 0, leaves_ceiling = 0, to_floor = 0;
    for (int i = 0; i < kBars; ++i) {
        EXPECT_NEAR(full[i], clamp_level(normalized[i]), 1e-9) << "bar " << i;
        EXPECT_NEAR(half[i], clamp_level(normalized[i] * 0.5L), 1e-9) << "bar " << i;
        // From twice the floor upwards, half the target is still at least the floor, so no clamp
        // interferes: 0.04 gives exactly 0.02.
        if (full[i] >= 2 * HEIGHT_FLOOR && full[i] < HEIGHT_CEILING - 1e-9) {
            EXPECT_NEAR(half[i], full[i] / 2, 1e-9) << "bar " << i;
            ++exact_halves;
        } else if (full[i] > HEIGHT_CEILING - 1e-9) {
            // A target at the ceiling hides how far the level exceeds it, so the unclamped value
            // decides. A level of 2 or more is still at the ceiling when halved, while 1.5 drops
            // to 0.75.
            if (normalized[i] * 0.5L >= 1.0L) {
                EXPECT_NEAR(half[i], HEIGHT_CEILING, 1e-12) << "bar " << i;
                ++stays_at_ceiling;
            } else {
                EXPECT_NEAR(half[i], static_cast<double>(normalized[i] / 2), 1e-9) << "bar " << i;
                EXPECT_LT(half[i], HEIGHT_CEILING) << "bar " << i;
                ++leaves_ceiling;
            }
        } else {
            // Below twice the floor the half is clamped back up: 0.03 would give 0.015 and ends at
            // 0.02.
            EXPECT_NEAR(half[i], HEIGHT_FLOOR, 1e-12) << "bar " << i;
            if (full[i] > HEIGHT_FLOOR + 0.001) ++to_floor;  // a target above the floor that halves below it
        }
    }
    // The signal must exercise every branch.
    EXPECT_GT(exact_halves, 0);
    EXPECT_GT(stays_at_ceiling, 0);
    EXPECT_GT(leaves_ceiling, 0);
    EXPECT_GT(to_floor, 0);
}

TEST(SpectrumStep, BarsRiseFastAndFallSlowly) {
    const std::vector<float> chunk = sine_at_bin_100(2048);
    const double target = clamp_level(reference_normalized(chunk)[22] * 0.7L);
    SpectrumAnalyzer analyzer;
    // The starting heights lie on both sides of the target, about 0.872, and on it, where the
    // height must not move.
    for (double start : {0.0, 0.5, target, 0.95, 1.0}) {
        std::vector<double> heights(kBars, 0.0);
        heights[22] = start;
        analyzer.step(chunk, kBarBins, 0.7, heights);
        // Rising covers 38 % of the gap and falling 18 %: 0.5 climbs to about 0.641, while 1.0
        // only sinks to about 0.977. The rates are written out so that a changed constant fails
        // here.
        const double expected = start + (target - start) * (target > start ? 0.38 : 0.18);
        EXPECT_NEAR(heights[22], expected, 1e-9) << "from " << start;
    }

    // Several ticks on one window: the gap shrinks by 0.62 each time.
    std::vector<double> heights(kBars, 0.0);
    for (int tick = 1; tick <= 6; ++tick) {
        analyzer.step(chunk, kBarBins, 0.7, heights);
        // 0.62 is what a rise of 0.38 leaves of the gap. The heights are not reset between ticks,
        // so after two of them the gap is 0.3844 of the target.
        EXPECT_NEAR(target - heights[22], target * std::pow(0.62, tick), 1e-9) << "tick " << tick;
    }
}

TEST(SpectrumStep, BarsSharingABinGetEqualHeights) {
    SpectrumAnalyzer analyzer;
    for (unsigned seed : {1u, 2u, 3u}) {
        // Equal starting heights matter, because easing depends on the old height as well as on
        // the target.
        std::vector<double> heights(kBars, 0.3);
        analyzer.step(noise(2048, 0.6f, seed), kBarBins, 0.8, heights);
        // Bars 1 to 3 all read bin 1 alone, and bars 4 and 5 bin 2 alone. The same arithmetic on
        // the same input allows exact equality.
        EXPECT_EQ(heights[1], heights[2]);
        EXPECT_EQ(heights[2], heights[3]);
        EXPECT_EQ(heights[4], heights[5]);
    }
}

// ---------------------------------------------------------------------------
// Idle behaviours

TEST(IdleHeights, DecaySinksToTheFloorGeometrically) {
    for (double start : {0.0, 0.5, 1.0}) {
        std::vector<double> heights(kBars, start);
        for (int tick = 1; tick <= 5; ++tick) {
            decay_heights(heights);
            // Each tick keeps 85 % of the distance to 0.02, so 0.5 becomes 0.02 + 0.48 * 0.85 =
            // 0.428. A start of 0 approaches the floor from below by the same rule.
            for (double h : heights) ASSERT_NEAR(h - 0.02, (start - 0.02) * std::pow(0.85, tick), 1e-12);
        }
    }
}

TEST(IdleHeights, TheWaveTravelsTowardsBarZeroWithinItsBand) {
    // One tick from 0 lands 12 % of the way to each target, 0.03 + 0.02 sin(1.8 t + 0.4 i).
    for (double t : {0.0, 1.0, 1e9}) {
        std::vector<double> heights(kBars, 0.0);
        idle_wave_heights(heights, t);
        for (int i = 0; i < kBars; ++i) {
            // A crest keeps 1.8 t + 0.4 i constant, so as t grows i must shrink, by 4.5 bars per
            // unit of t. That is the travel towards bar 0.
            const double target = 0.03 + std::sin(t * 1.8 + i * 0.4) * 0.02;
            // At t = 0, bar 0 has the target 0.03 and reaches 0.0036. The time of 1e9 checks that
            // a very large argument to the sine still gives the same result.
            EXPECT_NEAR(heights[i], target * 0.12, 1e-12) << "t " << t << " bar " << i;
            EXPECT_GE(target, 0.01);
            EXPECT_LE(target, 0.05);
        }
    }
}

}  // namespace
