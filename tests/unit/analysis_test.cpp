#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "app/player.h"
#include "support/analysis_state.h"
#include "support/band_signals.h"
#include "visuals/sample_buffer.h"

// The player's side of the analysis: which window of the samples the clock
// picks, and what happens when there is none.

namespace {

// The height one decay tick makes of `h`.
double decayed(double h) { return h + (HEIGHT_FLOOR - h) * DECAY_EASING; }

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

    void load(const std::vector<float>& samples) { give_samples(*player, samples); }
    // A clock position half a sample into `index`, so that rounding can't move it.
    void seek_sample(long long index) { player->track_elapsed = (static_cast<double>(index) + 0.5) / SAMPLE_RATE; }
    void set_heights(double h) { std::fill(player->eq_heights.begin(), player->eq_heights.end(), h); }

    // Targets recovered from one rising step from 0 (every target is at least the floor).
    std::vector<double> targets_at(double vol) {
        set_heights(0.0);
        player->analyze_audio_frame(vol);
        std::vector<double> t;
        for (double h : player->eq_heights) t.push_back(h / RISE_EASING);
        return t;
    }
};

TEST(BandLayout, TheStartUpStepLaysOutTheBandsAndMakesTheAnalyzer) {
    AnalysisRig rig;
    EXPECT_EQ(rig.p().bar_bins, kBarBins);
    EXPECT_NE(rig.p().analyzer, nullptr);
}

TEST(BandLayout, WithoutAnalysisThereIsNoLayoutAndEveryTickDecays) {
    AnalysisRig rig(false);
    EXPECT_TRUE(rig.p().bar_bins.empty());
    EXPECT_EQ(rig.p().analyzer, nullptr);

    // Samples without a layout, as no capture would leave them.
    const std::vector<float> samples = alternating(8192, 0.5f);
    rig.p().pcm_data.emplace();
    std::copy(samples.begin(), samples.end(), rig.p().pcm_data->extend(samples.size()));
    rig.p().real_fft_enabled = true;
    rig.set_heights(0.5);
    rig.seek_sample(100);
    rig.p().analyze_audio_frame(0.7);
    EXPECT_EQ(rig.p().wave_history.back(), HEIGHT_FLOOR);
    for (double h : rig.p().eq_heights) EXPECT_DOUBLE_EQ(h, decayed(0.5));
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
                if (c.analyses) {
            EXPECT_EQ(rig.p().wave_history.back(), 1.0) << c.name;
            EXPECT_NE(rig.p().eq_heights[10], decayed(0.5)) << c.name;
        } else {
            EXPECT_EQ(rig.p().wave_history.back(), HEIGHT_FLOOR) << c.name;
            for (double h : rig.p().eq_heights) EXPECT_DOUBLE_EQ(h, decayed(0.5)) << c.name;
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
        EXPECT_NEAR(rig.p().wave_history.back(), c.in_window ? impulse_level : HEIGHT_FLOOR, 1e-6) << "m " << c.m;
        for (int i = 0; i < 33; ++i)
            EXPECT_NEAR(targets[i], clamp_level(normalized[i] * 0.5L), 1e-9) << "m " << c.m << " bar " << i;
        if (c.m == 1024) {
            // Mid-window the weight is ~1: 20 log10(0.9) dB in every bar.
            for (double t : targets) EXPECT_NEAR(t, (20 * std::log10(0.9) + DB_OFFSET) / DB_SPAN * 0.5, 1e-5);
        }
        if (c.m == 0 || c.m == 2047) {
            // The symmetric window is zero at both ends.
            for (double t : targets) EXPECT_NEAR(t, HEIGHT_FLOOR, 1e-12);
        }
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
        std::copy(track.begin() + static_cast<std::ptrdiff_t>(begin), track.begin() + static_cast<std::ptrdiff_t>(end), held.extend(end - begin));
        give_samples(windowed.p(), std::move(held));
        for (AnalysisRig* rig : {&whole, &windowed}) {
            rig->seek_sample(c.index);
            for (int i = 0; i < 33; ++i) rig->p().eq_heights[static_cast<std::size_t>(i)] = 0.03 * i;
            rig->p().analyze_audio_frame(0.8);
        }
                if (c.analyses) {
            EXPECT_EQ(windowed.p().eq_heights, whole.p().eq_heights) << c.name;
            EXPECT_EQ(windowed.p().wave_history, whole.p().wave_history) << c.name;
            EXPECT_GT(windowed.p().wave_history.back(), HEIGHT_FLOOR) << c.name;
        } else {
            EXPECT_EQ(windowed.p().wave_history.back(), HEIGHT_FLOOR) << c.name;
            EXPECT_DOUBLE_EQ(windowed.p().eq_heights[0], decayed(0.0)) << c.name;
            for (int i = 1; i < 33; ++i)
                EXPECT_DOUBLE_EQ(windowed.p().eq_heights[static_cast<std::size_t>(i)], decayed(0.03 * i))
                    << c.name << " bar " << i;
        }
    }
}

TEST(FrameAnalysis, NoSamplesDecays) {
    AnalysisRig rig;
    rig.p().pcm_data.reset();
    rig.set_heights(0.5);
    rig.p().analyze_audio_frame(0.7);
    EXPECT_EQ(rig.p().wave_history.back(), HEIGHT_FLOOR);
    for (double h : rig.p().eq_heights) EXPECT_DOUBLE_EQ(h, decayed(0.5));
}

}  // namespace
