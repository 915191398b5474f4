#include "visuals/analysis.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "app/player.h"

std::vector<std::pair<int, int>> compute_bar_bins(int num_bars) {
    const double lo = std::log10(20.0);
    const double hi = std::log10(20000.0);
    auto bin_of = [&](int k) {
        const double edge = std::pow(10.0, lo + k * (hi - lo) / num_bars);
        return static_cast<int>(std::trunc(edge * FFT_SIZE / SAMPLE_RATE));
    };
    std::vector<std::pair<int, int>> bins;
    bins.reserve(static_cast<std::size_t>(num_bars));
    for (int i = 0; i < num_bars; ++i) {
        const int start = bin_of(i);
        int end = bin_of(i + 1);
        if (end <= start) end = start + 1;
        bins.emplace_back(start, end);
    }
    return bins;
}

struct SpectrumAnalyzer::State {
    struct FftwFree {
        void operator()(void* p) const { fftw_free(p); }
    };
    std::unique_ptr<double[], FftwFree> input{fftw_alloc_real(FFT_SIZE)};
    std::unique_ptr<fftw_complex[], FftwFree> output{fftw_alloc_complex(FFT_SIZE / 2 + 1)};
    fftw_plan plan = nullptr;
    std::vector<double> window = std::vector<double>(FFT_SIZE);
    std::vector<double> mags = std::vector<double>(FFT_SIZE / 2 + 1);
};

SpectrumAnalyzer::SpectrumAnalyzer() : state_(std::make_unique<State>()) {
    if (!state_->input || !state_->output) throw std::bad_alloc();
    state_->plan = fftw_plan_dft_r2c_1d(FFT_SIZE, state_->input.get(), state_->output.get(), FFTW_ESTIMATE);
    if (!state_->plan) throw std::runtime_error("cannot plan the FFT");
    for (int n = 0; n < FFT_SIZE; ++n)
        state_->window[static_cast<std::size_t>(n)] =
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (FFT_SIZE - 1));
}

SpectrumAnalyzer::~SpectrumAnalyzer() {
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
    return {s.mags.data(), bins};
}

void TUIPlayer::setup_fft_frequency_bands() {
    if (!ANALYSIS_AVAILABLE) return;
    bar_bins = compute_bar_bins(num_bars);
    if (!analyzer) analyzer = std::make_unique<SpectrumAnalyzer>();
}

void TUIPlayer::analyze_audio_frame(double effective_vol) {
    if (!pcm_data || !analyzer || bar_bins.empty()) {
        decay_visuals();
        return;
    }
    // The window must end before the last sample delivered so far; where the
    // decoder has not delivered it yet, or the clock stepped back past the
    // kept history, the bars decay as they do past the end of a track.
    const double sample_idx = std::trunc(track_elapsed * SAMPLE_RATE);
    if (sample_idx < static_cast<double>(pcm_data->begin_index()) ||
        sample_idx + FFT_SIZE >= static_cast<double>(pcm_data->end_index())) {
        decay_visuals();
        return;
    }
    const std::span<const float> chunk = pcm_data->range(static_cast<std::size_t>(sample_idx), FFT_SIZE);

    float sum_sq = 0.0f;
    for (float v : chunk) sum_sq += v * v;
    const float rms_amp = std::sqrt(sum_sq / FFT_SIZE);
    push_wave_level(std::clamp(static_cast<double>(rms_amp) * 4.2, 0.02, 1.0));

    const std::span<const double> mags =
        analyzer->magnitudes(chunk, static_cast<std::size_t>(bar_bins.back().second));
    for (std::size_t i = 0; i < bar_bins.size(); ++i) {
        const auto [start, end] = bar_bins[i];
        double sum = 0.0;
        for (int k = start; k < end; ++k) sum += mags[static_cast<std::size_t>(k)];
        const double mean_amp = sum / (end - start);
        const double db = 20.0 * std::log10(mean_amp + 1e-05);
        const double normalized_val = (db + 45.0) / 42.0;
        const double target = std::clamp(normalized_val * effective_vol, 0.02, 1.0);
        const double easing = target > eq_heights[i] ? 0.38 : 0.18;
        eq_heights[i] += (target - eq_heights[i]) * easing;
    }
}
