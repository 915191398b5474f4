#pragma once

// The spectrum core: samples in, eased bar heights and a level out. It knows
// nothing of the player, the decoder or the screen, so a test can feed it a
// sine and read the bars.

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

inline constexpr int SAMPLE_RATE = 44100;
inline constexpr int FFT_SIZE = 2048;  // samples per window and per transform

// The bands span 20 Hz to 20 kHz, spaced logarithmically.
inline constexpr double BAND_LOW_HZ = 20.0;
inline constexpr double BAND_HIGH_HZ = 20000.0;

// A band's mean magnitude becomes decibels, then 0..1: -45 dB maps to 0 and
// -3 dB to 1. The floor keeps silence at -100 dB instead of minus infinity.
inline constexpr double MAGNITUDE_FLOOR = 1e-05;
inline constexpr double DB_OFFSET = 45.0;
inline constexpr double DB_SPAN = 42.0;

// Heights and levels live in [HEIGHT_FLOOR, HEIGHT_CEILING]; the floor keeps
// a sliver of every bar and the centre line of the waveline.
inline constexpr double HEIGHT_FLOOR = 0.02;
inline constexpr double HEIGHT_CEILING = 1.0;
// The level is the window's RMS times this gain, so an RMS of 1/4.2 already
// fills the waveline.
inline constexpr double LEVEL_GAIN = 4.2;

// Bars move this share of the gap to their target per tick: a fast rise, a slow fall.
inline constexpr double RISE_EASING = 0.38;
inline constexpr double FALL_EASING = 0.18;

// Without analysis: paused bars sink to the floor by this share per tick...
inline constexpr double DECAY_EASING = 0.15;
// ...and playing bars follow a gentle travelling sine, IDLE_BASE +- IDLE_SWING,
// whose phase moves IDLE_SPEED radians a second and IDLE_PHASE_STEP per bar.
inline constexpr double IDLE_BASE = 0.03;
inline constexpr double IDLE_SWING = 0.02;
inline constexpr double IDLE_SPEED = 1.8;
inline constexpr double IDLE_PHASE_STEP = 0.4;
inline constexpr double IDLE_EASING = 0.12;

using BarBins = std::vector<std::pair<int, int>>;

// One half-open range of FFT bins per bar, for `num_bars` log-spaced bands.
// A band narrower than a bin still reads one bin.
BarBins compute_bar_bins(int num_bars);

// The waveline level of a window: its RMS times LEVEL_GAIN, within the floor
// and the ceiling. It does not depend on the volume.
double window_level(std::span<const float> chunk);

// A bar's target for a band's mean magnitude at `effective_vol` (0..1].
double band_target(double mean_amp, double effective_vol);

// One tick of easing from `height` towards `target`.
double eased_height(double height, double target);

// One tick of the idle behaviours, for every bar.
void decay_heights(std::span<double> heights);
void idle_wave_heights(std::span<double> heights, double t);  // t: wall-clock seconds

// A Hann-windowed 2048-point real FFT. The plan, its buffers and the window
// are made once and reused, so a step allocates nothing.
class SpectrumAnalyzer {
public:
    SpectrumAnalyzer();
    ~SpectrumAnalyzer();
    SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
    SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

    // Windows and transforms `chunk` (FFT_SIZE samples) and returns the
    // magnitudes |X(k)| for k = 0 .. `bins` - 1 (at most FFT_SIZE / 2 + 1).
    std::span<const double> magnitudes(std::span<const float> chunk, std::size_t bins);

    // Eases each of `heights` one tick towards its band's target in `chunk`;
    // `bins` holds one range per height.
    void step(std::span<const float> chunk, std::span<const std::pair<int, int>> bins, double effective_vol,
              std::span<double> heights);

private:
    struct State;
    std::unique_ptr<State> state_;
};
