// The capture's share of a frame: one pump of the decoder's stream with the
// playhead moved on by a frame, the way every tick runs it.

#include <thread>
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/alloc_counter.h"
#include "tests/support/temp_dir.h"
#include "visuals/analysis_decoder.h"
#include "visuals/sample_buffer.h"

namespace {

// A decoder that is never the bottleneck: an endless stream of silence,
// started through the player's own code with a stand-in `ffmpeg` first on PATH.
std::optional<AnalysisDecoder> start_endless_stream(const TempDir& dir) {
    const std::string fake = dir / "ffmpeg";
    std::ofstream(fake) << "#!/bin/sh\nexec cat /dev/zero\n";
    ::chmod(fake.c_str(), 0755);
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "/usr/bin:/bin";
    ::setenv("PATH", (dir.path() + ":" + saved).c_str(), 1);
    std::optional<AnalysisDecoder> stream = AnalysisDecoder::start("/tmp/music/endless.mp3");
    ::setenv("PATH", saved.c_str(), 1);
    return stream;
}

void BM_CapturePump(benchmark::State& state) {
    TempDir dir("bench-capture");
    std::optional<AnalysisDecoder> stream = start_endless_stream(dir);
    if (!stream) {
        state.SkipWithError("the stand-in decoder could not be started");
        return;
    }
    std::optional<SampleBuffer> window;
    std::size_t playhead = 0;
    // Fill the window first, as the first frames after a load do.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!window || window->end_index() < playhead + FFT_SIZE + WINDOW_LOOK_AHEAD / 2) {
        if (std::chrono::steady_clock::now() > deadline) {
            state.SkipWithError("the window never filled");
            return;
        }
        stream->pump(window, playhead);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const alloc_counter::Scope allocs;
    for (auto _ : state) {
        stream->pump(window, playhead);
        playhead += SAMPLE_RATE / 30;
        // In the player a frame lasts 33 ms, time enough for the decoder to
        // refill the pipe; give it that chance outside the measurement.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        state.ResumeTiming();
    }
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocs.count()), benchmark::Counter::kAvgIterations);
    if (window->end_index() < playhead + FFT_SIZE) state.SkipWithError("the window fell behind the playhead");
}
BENCHMARK(BM_CapturePump);

}  // namespace
