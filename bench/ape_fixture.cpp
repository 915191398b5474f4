// Writes raw mono 16-bit 44.1 kHz samples from standard input as a Monkey's
// Audio file, for the scripts' fixtures: ffmpeg decodes the format but has no
// encoder for it, and Debian 12 packages none.
//
//   ffmpeg ... -f s16le -ac 1 -ar 44100 - | orvane_ape_fixture OUT.ape

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <vector>

#include "tests/support/ape_file.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.ape < samples.s16le\n", argv[0]);
        return 2;
    }
    try {
        const std::vector<char> bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::vector<std::int16_t> samples(bytes.size() / 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                                   (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
        if (samples.empty()) {
            std::fprintf(stderr, "orvane_ape_fixture: no samples\n");
            return 1;
        }
        write_ape(argv[1], samples);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane_ape_fixture: %s\n", e.what());
        return 1;
    }
}
