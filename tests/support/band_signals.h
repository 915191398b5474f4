/*
 * Builds repeatable sample windows and computes, by a slow but direct route, the bar values
 * expected from them. A window passes through a Hann taper and a plain DFT, then its magnitudes
 * are averaged per band and turned into scaled decibels. Clamping and easing are separate steps,
 * so a test can compare before or after either.
 */
#pragma once

// Test signals for the spectrum, and an independent reference for what the
// core must make of them: a direct DFT in long double over the same samples.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <numbers>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "visuals/fft_bands.h"

// Worked out by hand from 20 * 1000^(k/33) Hz and 2048 / 44100 bins per Hz.
inline const BarBins kBarBins = {
    {0, 1},     {1, 2},     {1, 2},     {1, 2},     {2, 3},     {2, 3},     {3, 4},     {4, 5},     {4, 6},
    {6, 7},     {7, 9},     {9, 11},    {11, 14},   {14, 17},   {17, 21},   {21, 26},   {26, 32},   {32, 40},
    {40, 49},   {49, 61},   {61, 75},   {75, 92},   {92, 114},  {114, 141}, {141, 174}, {174, 214}, {214, 264},
    {264, 326}, {326, 402}, {402, 495}, {495, 611}, {611, 753}, {753, 928},
};

// The chunk must hold at least FFT_SIZE samples, as the span is indexed unchecked. Magnitudes are
// not divided by N.
inline std::vector<long double> reference_magnitudes(std::span<const float> chunk) {
    constexpr int N = FFT_SIZE;
    const long double two_pi = 2.0L * std::numbers::pi_v<long double>;
    std::vector<long double> c(N), s(N);
    for (int m = 0; m < N; ++m) {
        c[m] = std::cos(two_pi * m / N);
        s[m] = std::sin(two_pi * m / N);
    }
    std::vector<long double> x(N);
    // Dividing by N - 1 makes the taper symmetric, with zero weight on the first and last samples.
    for (int n = 0; n < N; ++n) x[n] = chunk[n] * (0.5L - 0.5L * std::cos(two_pi * n / (N - 1)));
    std::vector<long double> mags(N / 2 + 1);
    for (int k = 0; k <= N / 2; ++k) {
        long double re = 0, im = 0;
        for (int n = 0; n < N; ++n) {
            // The cosine and sine repeat every N steps, so the tables cover every product: with N
            // = 2048, k = 3 and n = 1000 give 3000, which wraps to 952.
            const int m = static_cast<int>((static_cast<long long>(k) * n) % N);
            re += x[n] * c[m];
            im -= x[n] * s[m];
        }
        mags[k] = std::sqrt(re * re + im * im);
    }
    return mags;
}

// The unclamped, volume-free bar values of a window.
inline std::vector<long double> reference_normalized(std::span<const float> chunk) {
    const std::vector<long double> mags = reference_magnitudes(chunk);
    std::vector<long double> out;
    for (const auto& [start, end] : kBarBins) {
        long double sum = 0;
        for (int k = start; k < end; ++k) sum += mags[k];
        // Ranges exclude their end and none in the table is empty, so the divisor is at least 1.
        const long double mean = sum / (end - start);
        out.push_back((20.0L * std::log10(mean + MAGNITUDE_FLOOR) + DB_OFFSET) / DB_SPAN);
    }
    return out;
}

inline double clamp_level(long double v) {
    return static_cast<double>(std::clamp<long double>(v, HEIGHT_FLOOR, HEIGHT_CEILING));
}

// One step towards the target; when h equals target the difference is zero and h comes back
// unchanged.
inline double eased(double h, double target) { return h + (target - h) * (target > h ? RISE_EASING : FALL_EASING); }

// A sine of `amplitude` on FFT bin 100 exactly.
inline std::vector<float> sine_at_bin_100(std::size_t count, double amplitude = 0.05) {
    std::vector<float> s(count);
    for (std::size_t n = 0; n < count; ++n)
        s[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 100.0 * static_cast<double>(n) / 2048));
    return s;
}

// Flipping sign each sample puts the energy around bin 1024 of a 2048-sample window, beyond 927,
// the last bin a bar reads.
inline std::vector<float> alternating(std::size_t count, float amplitude) {
    std::vector<float> s(count);
    for (std::size_t n = 0; n < count; ++n) s[n] = (n % 2 == 0) ? amplitude : -amplitude;
    return s;
}

inline std::vector<float> noise(std::size_t count, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> s(count);
    for (float& v : s) v = dist(rng);
    return s;
}

// Bins may be fractional, which places a tone between two bins. The sum is not limited, so
// amplitudes can add up past 1.
inline std::vector<float> tones(std::size_t count, std::initializer_list<std::pair<double, double>> bin_and_amplitude) {
    std::vector<float> s(count);
    for (std::size_t n = 0; n < count; ++n) {
        double v = 0;
        for (const auto& [bin, amp] : bin_and_amplitude)
            v += amp * std::sin(2.0 * std::numbers::pi * bin * static_cast<double>(n) / 2048);
        s[n] = static_cast<float>(v);
    }
    return s;
}
