// Runs the player's streaming capture over one file as fast as the decoder
// delivers, keeping only the window the player keeps, and reports its cost,
// for bench/capture_vs_ffmpeg.sh:
//
//   orvane_capture_probe FILE
//   -> samples N first_ms F seconds S added_bytes B peak_reset yes|no
//
// first_ms is the time from starting the decoder to its first sample;
// added_bytes is the peak resident memory during the capture above the
// resident memory just before it.

#include <thread>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "bench/proc_memory.h"
#include "visuals/analysis_decoder.h"
#include "visuals/sample_buffer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const bool peak_reset = bench::reset_peak();
    const long long rss_before = bench::status_bytes("VmRSS");
    const auto start = Clock::now();
    std::optional<AnalysisDecoder> stream = AnalysisDecoder::start(argv[1]);
    if (!stream) {
        std::fprintf(stderr, "orvane_capture_probe: the decoder could not be started\n");
        return 1;
    }
    std::optional<SampleBuffer> window;
    double first_ms = -1;
    while (!stream->finished()) {
        // The playhead stays on the newest sample: the window keeps what the
        // player would, and the decoder is never held back.
        stream->pump(window, window ? window->end_index() : 0);
        if (window && first_ms < 0)
            first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // ffmpeg refills the pipe in a couple of milliseconds: look again soon.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long long peak_after = bench::status_bytes("VmHWM");

    if (!window) {
        std::fprintf(stderr, "orvane_capture_probe: the capture produced no samples\n");
        return 1;
    }
    std::printf("samples %zu first_ms %.1f seconds %.4f added_bytes %lld peak_reset %s\n", window->end_index(),
                first_ms, seconds, peak_after - rss_before, peak_reset ? "yes" : "no");
    return 0;
}
