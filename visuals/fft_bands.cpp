/*
 * Turns a window of samples into bar heights and a wave level. compute_bar_bins fixes which FFT
 * bins belong to each bar; SpectrumAnalyzer::step then transforms a window, averages the
 * magnitudes in each range, maps the mean to a target and eases the height towards it. Heights
 * belong to the caller and carry the animation from tick to tick, while the analyzer keeps only
 * its plan and scratch buffers. The decay and idle functions move the same heights without any
 * samples.
 */
#include "visuals/fft_bands.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

BarBins compute_bar_bins(int num_bars) {
    const double lo = std::log10(BAND_LOW_HZ);
    const double hi = std::log10(BAND_HIGH_HZ);
    auto bin_of = [&](int k) {
        // Edges are evenly spaced in log10. Three bars give 20, 200, 2000 and 20000 Hz, hence bins
        // [0, 9), [9, 92) and [92, 928).
        const double edge = std::pow(10.0, lo + k * (hi - lo) / num_bars);
        return static_cast<int>(std::trunc(edge * FFT_SIZE / SAMPLE_RATE));
    };
    BarBins bins;
    bins.reserve(static_cast<std::size_t>(num_bars));
    for (int i = 0; i < num_bars; ++i) {
        const int start = bin_of(i);
        int end = bin_of(i + 1);
        // Low bands can be narrower than a bin. With 30 bars, bar 1 starts and ends at bin 1, so
        // it becomes [1, 2) and shares that bin with its neighbours. This also keeps the divisor
        // in step above zero.
        if (end <= start) end = start + 1;
        bins.emplace_back(start, end);
    }
    return bins;
}

double window_level(std::span<const float> chunk) {
    // Single precision is plenty for a level drawn in quarters.
    float sum_sq = 0.0f;
    for (float v : chunk) sum_sq += v * v;
    // The chunk must not be empty, since its size is the divisor.
    const float rms_amp = std::sqrt(sum_sq / static_cast<float>(chunk.size()));
    return std::clamp(static_cast<double>(rms_amp) * LEVEL_GAIN, HEIGHT_FLOOR, HEIGHT_CEILING);
}

double band_target(double mean_amp, double effective_vol) {
    const double db = 20.0 * std::log10(mean_amp + MAGNITUDE_FLOOR);
    // A mean of 0.1 is about -20 dB, so 25 / 42 gives 0.60, and half volume draws it at 0.30.
    const double normalized_val = (db + DB_OFFSET) / DB_SPAN;
    return std::clamp(normalized_val * effective_vol, HEIGHT_FLOOR, HEIGHT_CEILING);
}

double eased_height(double height, double target) {
    const double easing = target > height ? RISE_EASING : FALL_EASING;
    return height + (target - height) * easing;
}

void decay_heights(std::span<double> heights) {
    for (double& h : heights) h += (HEIGHT_FLOOR - h) * DECAY_EASING;
}

void idle_wave_heights(std::span<double> heights, double t) {
    for (std::size_t i = 0; i < heights.size(); ++i) {
        // Neighbouring bars differ in phase, so crests run towards bar 0 at 1.8 / 0.4 = 4.5 bars a
        // second.
        const double val = IDLE_BASE + std::sin(t * IDLE_SPEED + static_cast<double>(i) * IDLE_PHASE_STEP) * IDLE_SWING;
        heights[i] += (val - heights[i]) * IDLE_EASING;
    }
}

struct SpectrumAnalyzer::State {
    struct FftwFree {
        void operator()(void* p) const { fftw_free(p); }
    };
    std::unique_ptr<double[], FftwFree> input{fftw_alloc_real(FFT_SIZE)};
    std::unique_ptr<fftw_complex[], FftwFree> output{fftw_alloc_complex(FFT_SIZE / 2 + 1)};
    // Tied to the addresses of input and output, so neither buffer may be replaced while the plan
    // lives.
    fftw_plan plan = nullptr;
    std::vector<double> window = std::vector<double>(FFT_SIZE);
    std::vector<double> mags = std::vector<double>(FFT_SIZE / 2 + 1);
};

SpectrumAnalyzer::SpectrumAnalyzer() : state_(std::make_unique<State>()) {
    if (!state_->input || !state_->output) throw std::bad_alloc();
    state_->plan = fftw_plan_dft_r2c_1d(FFT_SIZE, state_->input.get(), state_->output.get(), FFTW_ESTIMATE);
    if (!state_->plan) throw std::runtime_error("cannot plan the FFT");
    // The symmetric Hann window, zero at both ends.
    for (int n = 0; n < FFT_SIZE; ++n)
        state_->window[static_cast<std::size_t>(n)] =
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (FFT_SIZE - 1));
}

SpectrumAnalyzer::~SpectrumAnalyzer() {
    // Runs before state_ frees the buffers the plan refers to.
    if (state_ && state_->plan) fftw_destroy_plan(state_->plan);
}

std::span<const double> SpectrumAnalyzer::magnitudes(std::span<const float> chunk, std::size_t bins) {
    State& s = *state_;
    for (std::size_t n = 0; n < FFT_SIZE; ++n) s.input[n] = chunk[n] * s.window[n];
    fftw_execute(s.plan);
    bins = std::min<std::size_t>(bins, FFT_SIZE / 2 + 1);
    for (std::size_t k = 0; k < bins; ++k) {
        const double re = s.output[k][0];
        const double im = s.output[k][1];
        s.mags[k] = std::sqrt(re * re + im * im);  // samples in [-1, 1) cannot overflow, so hypot is not needed
    }
    // A view into the analyzer's own storage, overwritten by the next call.
    return {s.mags.data(), bins};
}

void SpectrumAnalyzer::step(std::span<const float> chunk, std::span<const std::pair<int, int>> bins,
                            double effective_vol, std::span<double> heights) {
    if (bins.empty()) return;
    // Ranges ascend, so the last end bounds every bin read below.
    const std::span<const double> mags = magnitudes(chunk, static_cast<std::size_t>(bins.back().second));
    for (std::size_t i = 0; i < bins.size() && i < heights.size(); ++i) {
        const auto [start, end] = bins[i];
        double sum = 0.0;
        for (int k = start; k < end; ++k) sum += mags[static_cast<std::size_t>(k)];
        // The mean, not the sum, keeps wide treble bands from towering over narrow bass ones.
        heights[i] = eased_height(heights[i], band_target(sum / (end - start), effective_vol));
    }
}
