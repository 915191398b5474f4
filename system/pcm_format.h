#pragma once

// The PCM the output device plays and the fallback decoder writes for it:
// signed 16-bit native-endian, interleaved.
struct PcmFormat {
    int frequency = 44100;
    int channels = 2;
    int buffer_size = 2048;  // frames per device callback
};
