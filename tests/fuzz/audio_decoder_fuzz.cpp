// libFuzzer target: the track decoder opening and decoding bytes from
// memory, as it would a file of any of the formats the player plays, then
// seeking and decoding on. Built and run by scripts/fuzz.sh.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "library/audio_formats.h"
#include "playback/audio_decoder.h"

namespace {
// Enough decoding to reach the streams' later frames, little enough that
// each input takes milliseconds.
constexpr std::size_t CHUNK = 4096;
constexpr std::size_t MAX_FRAMES = 10 * AudioDecoder::RATE;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A name by the input's size, so the probe's guesses from an extension
    // are taken too, or none.
    const std::size_t pick = size % (AUDIO_FORMATS.size() + 1);
    const std::string name = pick < AUDIO_FORMATS.size() ? "input" + std::string(AUDIO_FORMATS[pick].extension) : "";
    auto decoder = AudioDecoder::open_memory(std::span(data, size), name);
    if (!decoder) return 0;
    (void)decoder->duration_seconds();
    std::array<std::int16_t, CHUNK * AudioDecoder::CHANNELS> samples{};
    std::size_t total = 0;
    while (total < MAX_FRAMES) {
        const std::size_t n = decoder->decode(samples.data(), CHUNK);
        if (n == 0) break;
        total += n;
    }
    // Back into the middle of what was decoded, and on from there.
    if (decoder->seek_to_frame(static_cast<std::int64_t>(total / 2 + size % 997))) {
        for (std::size_t done = 0; done < MAX_FRAMES / 4;) {
            const std::size_t n = decoder->decode(samples.data(), CHUNK);
            if (n == 0) break;
            done += n;
        }
    }
    return 0;
}
