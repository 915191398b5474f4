// What the real audio layer costs a playing frame: the poll that watches
// the device and the start of a stream, the position the track clock reads,
// and the busy query of the end-of-track decision, on SDL's dummy driver
// (which runs its device in real time, as a sound card does).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "playback/sdl_audio.h"
#include "tests/support/alloc_counter.h"

namespace {

// A minute of a quiet 16-bit stereo tone, as a WAV the mixer reads itself.
std::string write_wav() {
    constexpr std::uint32_t RATE = 44100;
    constexpr std::uint32_t FRAMES = RATE * 60;
    std::vector<std::int16_t> samples(FRAMES * 2);
    for (std::uint32_t i = 0; i < FRAMES; ++i) samples[2 * i] = samples[2 * i + 1] = static_cast<std::int16_t>((i % 100) * 20);
    const std::uint32_t data_bytes = FRAMES * 4;
    char path[] = "/tmp/orvane-bench-layer-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return {};
    FILE* f = ::fdopen(fd, "wb");
    auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + data_bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(2);
    u32(RATE);
    u32(RATE * 4);
    u16(4);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(data_bytes);
    std::fwrite(samples.data(), 2, samples.size(), f);
    std::fclose(f);
    return path;
}

void BM_AudioLayerFrame(benchmark::State& state) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    const std::string path = write_wav();
    SdlAudioLayer layer;
    layer.open(PcmFormat{});
    try {
        layer.load(path);
        layer.play();
    } catch (const AudioError& e) {
        state.SkipWithError(e.what());
        ::unlink(path.c_str());
        return;
    }
    // The mixer opens the file once its head and tail have been read ahead.
    for (int i = 0; i < 1000 && layer.poll() == LoadState::starting; ++i) ::usleep(1000);
    const alloc_counter::Scope allocs;
    for (auto _ : state) {
        benchmark::DoNotOptimize(layer.poll());
        benchmark::DoNotOptimize(layer.position());
        benchmark::DoNotOptimize(layer.busy());
    }
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocs.count()), benchmark::Counter::kAvgIterations);
    if (!layer.position()) state.SkipWithError("the layer could not tell its position");
    layer.close();
    ::unlink(path.c_str());
}
BENCHMARK(BM_AudioLayerFrame);

}  // namespace
