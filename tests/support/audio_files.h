#pragma once

// Audio fixtures written by the tests themselves, and a reader for what SDL's
// disk audio driver records (raw signed 16-bit stereo at 44100 Hz).

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

inline void put_le(std::ofstream& f, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The 44-byte header of a 16-bit PCM WAV whose samples follow it.
inline void write_wav_header(std::ofstream& f, int channels, int rate, std::uint32_t data_bytes) {
    f.write("RIFF", 4);
    put_le(f, 36 + data_bytes, 4);
    f.write("WAVEfmt ", 8);
    put_le(f, 16, 4);
    put_le(f, 1, 2);
    put_le(f, static_cast<std::uint32_t>(channels), 2);
    put_le(f, static_cast<std::uint32_t>(rate), 4);
    put_le(f, static_cast<std::uint32_t>(rate * channels * 2), 4);
    put_le(f, static_cast<std::uint32_t>(channels * 2), 2);
    put_le(f, 16, 2);
    f.write("data", 4);
    put_le(f, data_bytes, 4);
}

// A 16-bit PCM WAV holding a sine of the given peak amplitude (0..1).
inline void write_tone_wav(const std::string& path, double freq, double seconds, double amplitude, int channels = 2,
                           int rate = 44100) {
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::ofstream f(path, std::ios::binary);
    write_wav_header(f, channels, rate, frames * static_cast<std::uint32_t>(channels) * 2);
    for (std::uint32_t n = 0; n < frames; ++n) {
        const double v = amplitude * std::sin(2.0 * std::numbers::pi * freq * n / rate);
        const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
        for (int c = 0; c < channels; ++c) put_le(f, static_cast<std::uint16_t>(s), 2);
    }
}

inline void write_random_bytes(const std::string& path, std::size_t bytes, unsigned seed = 1234) {
    std::mt19937 rng(seed);
    std::ofstream f(path, std::ios::binary);
    for (std::size_t i = 0; i < bytes; ++i) f.put(static_cast<char>(rng() & 0xFF));
}

// Samples of the disk driver's output file, both channels interleaved.
inline std::vector<std::int16_t> read_s16(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    return out;
}

// RMS (as a fraction of full scale) of interleaved samples in [begin, end).
inline double rms_of(const std::vector<std::int16_t>& s, std::size_t begin, std::size_t end) {
    if (end > s.size()) end = s.size();
    if (begin >= end) return 0.0;
    double sum = 0;
    for (std::size_t i = begin; i < end; ++i) sum += (s[i] / 32768.0) * (s[i] / 32768.0);
    return std::sqrt(sum / static_cast<double>(end - begin));
}
