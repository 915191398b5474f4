#pragma once

// Monkey's Audio files written by the tests themselves: nothing on Debian 12
// encodes one (ffmpeg only decodes them). This is the simplest layout that
// ffmpeg and TagLib both read: format version 3.87 at the fast level, mono
// 16-bit, each frame one first-order adaptive predictor whose residuals are
// Rice coded. The decoder runs the same predictor over the residuals, so the
// writer mirrors it step for step; the result is lossless.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace ape_detail {

inline constexpr std::uint16_t VERSION = 3870;
inline constexpr std::uint16_t FAST_LEVEL = 1000;
inline constexpr std::uint16_t CREATE_WAV_HEADER = 32;  // no stored WAV header
inline constexpr std::size_t BLOCKS_PER_FRAME = 9216;   // fixed for this version and level
inline constexpr std::uint32_t HEADER_BYTES = 32;

// Bits from the top of 32-bit words, which the file stores little-endian.
class BitWriter {
public:
    void put(std::uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) bit((value >> i) & 1u);
    }
    void bit(std::uint32_t b) {
        word_ = (word_ << 1) | b;
        if (++used_ == 32) {
            words_.push_back(word_);
            word_ = 0;
            used_ = 0;
        }
    }
    // The last word padded with zeros, and one zero word more: the decoder of
    // these old versions reads a little past a frame's end.
    std::vector<std::uint32_t> finish() {
        if (used_ > 0) words_.push_back(word_ << (32 - used_));
        words_.push_back(0);
        return std::move(words_);
    }

private:
    std::vector<std::uint32_t> words_;
    std::uint32_t word_ = 0;
    int used_ = 0;
};

inline std::vector<std::uint32_t> encode_frame(const std::int16_t* samples, std::size_t count) {
    BitWriter out;
    out.put(0, 32);  // the CRC, which nobody checks here; its top bit clear means no frame flags
    std::uint32_t k = 10;
    std::uint32_t ksum = 16u << 10;
    std::int32_t coeff = 375;
    std::int32_t filter = 0;   // the last sample
    std::int32_t last = 0;     // the predictor's last input
    std::int32_t before = 0;   // and the one before it
    for (std::size_t n = 0; n < count; ++n) {
        const std::int32_t x = samples[n];
        std::int32_t residual = x;
        std::int32_t input = x;
        if (n >= 3) {
            const std::int32_t prediction = last * 2 - before;
            input = x - filter;
            residual = input - ((prediction * coeff) >> 9);
            coeff += (residual ^ prediction) > 0 ? 1 : -1;
        }
        filter = x;
        before = last;
        last = input;

        const std::uint32_t folded =
            residual > 0 ? 2u * static_cast<std::uint32_t>(residual) - 1 : 2u * static_cast<std::uint32_t>(-residual);
        for (std::uint32_t zeros = folded >> k; zeros > 0; --zeros) out.bit(0);
        out.bit(1);
        if (k > 0) out.put(folded & ((1u << k) - 1), static_cast<int>(k));
        ksum += folded - ((ksum + 8) >> 4);
        if (ksum < (k ? 1u << (k + 4) : 0u))
            --k;
        else if (ksum >= (1u << (k + 5)) && k < 24)
            ++k;
    }
    return out.finish();
}

inline void put_le(std::ofstream& f, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace ape_detail

// Mono 16-bit samples at `rate` as a Monkey's Audio file.
inline void write_ape(const std::string& path, const std::vector<std::int16_t>& samples, int rate = 44100) {
    using namespace ape_detail;
    std::vector<std::vector<std::uint32_t>> frames;
    for (std::size_t at = 0; at < samples.size(); at += BLOCKS_PER_FRAME)
        frames.push_back(encode_frame(samples.data() + at, std::min(BLOCKS_PER_FRAME, samples.size() - at)));
    const auto total_frames = static_cast<std::uint32_t>(frames.size());
    const auto final_blocks = static_cast<std::uint32_t>(samples.size() - (frames.size() - 1) * BLOCKS_PER_FRAME);

    std::ofstream f(path, std::ios::binary);
    f.write("MAC ", 4);
    put_le(f, VERSION, 2);
    put_le(f, FAST_LEVEL, 2);
    put_le(f, CREATE_WAV_HEADER, 2);
    put_le(f, 1, 2);  // channels
    put_le(f, static_cast<std::uint32_t>(rate), 4);
    put_le(f, 0, 4);  // stored WAV header bytes
    put_le(f, 0, 4);  // stored WAV trailer bytes
    put_le(f, total_frames, 4);
    put_le(f, final_blocks, 4);
    // The seek table: where each frame starts.
    std::uint32_t offset = HEADER_BYTES + 4 * total_frames;
    for (const auto& frame : frames) {
        put_le(f, offset, 4);
        offset += static_cast<std::uint32_t>(4 * frame.size());
    }
    for (const auto& frame : frames)
        for (std::uint32_t word : frame) put_le(f, word, 4);
}
