#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

inline constexpr int SAMPLE_RATE = 44100;
inline constexpr int FFT_SIZE = 2048;

// One half-open range of FFT bins per bar, for `num_bars` bands spaced
// logarithmically from 20 Hz to 20 kHz.
std::vector<std::pair<int, int>> compute_bar_bins(int num_bars);

// A Hann-windowed 2048-point real FFT. The plan, its buffers and the window
// are made once and reused for every transform.
class SpectrumAnalyzer {
public:
    SpectrumAnalyzer();
    ~SpectrumAnalyzer();
    SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
    SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

    // Windows and transforms `chunk` (FFT_SIZE samples) and returns the
    // magnitudes |X(k)| for k = 0 .. `bins` - 1 (at most FFT_SIZE / 2 + 1).
    std::span<const double> magnitudes(std::span<const float> chunk, std::size_t bins);

private:
    struct State;
    std::unique_ptr<State> state_;
};
