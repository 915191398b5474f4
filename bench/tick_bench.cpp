// One frame tick in each visual mode, and the analysis step on its own.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.h"
#include "tests/support/alloc_counter.h"

namespace {

constexpr double SAMPLE_SECONDS = 30.0;
// The window must stay inside the samples; wrap the clock back well before the end.
constexpr double REWIND_AFTER = SAMPLE_SECONDS - 2.0;
constexpr double REWIND_TO = 1.0;

enum class Mode { paused, idle_wave, analysis };

// A playing track never reaches this, so the tick never moves on by itself.
constexpr int ENDLESS = 1'000'000'000;

std::unique_ptr<TUIPlayer> tick_player(Mode mode) {
    auto p = bench::make_player();
    p->tracks = bench::sample_playlist(ENDLESS);
    p->current_track_idx = 3;
    p->setup_fft_frequency_bands();
    p->is_playing = mode != Mode::paused;
    p->load_state = LoadState::sounding;  // without an audio layer the clock alone runs it
    if (mode == Mode::analysis) {
        p->pcm_data = bench::chord_samples(SAMPLE_SECONDS);
        p->real_fft_enabled = true;
        p->track_elapsed = REWIND_TO;
    }
    return p;
}

void report_allocs(benchmark::State& state, const alloc_counter::Scope& allocs) {
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocs.count()), benchmark::Counter::kAvgIterations);
}

// The last waveline entry tells which branch a tick took: only the analysis
// writes anything but the floor for this signal.
bool analysed(const TUIPlayer& p) { return p.wave_history.back() > 0.03; }

void BM_Tick(benchmark::State& state, Mode mode) {
    auto p = tick_player(mode);
    p->update_state();
    if ((mode == Mode::analysis) != analysed(*p)) {
        state.SkipWithError("the tick did not take the intended branch");
        return;
    }
    const alloc_counter::Scope allocs;
    for (auto _ : state) {
        p->update_state();
        benchmark::DoNotOptimize(p->eq_heights.data());
        if (mode == Mode::analysis && p->track_elapsed > REWIND_AFTER) {
            state.PauseTiming();
            p->track_elapsed = REWIND_TO;
            state.ResumeTiming();
        }
    }
    report_allocs(state, allocs);
    if (mode == Mode::analysis && !analysed(*p)) state.SkipWithError("the analysis fell back to the decay");
}
BENCHMARK_CAPTURE(BM_Tick, paused_decay, Mode::paused);
BENCHMARK_CAPTURE(BM_Tick, idle_wave, Mode::idle_wave);
BENCHMARK_CAPTURE(BM_Tick, analysis, Mode::analysis);

// The analysis alone: level, window, transform and the 33 band means, with
// the track clock stepped one frame per call as the tick would.
void BM_AnalyzeAudioFrame(benchmark::State& state) {
    auto p = tick_player(Mode::analysis);
    p->analyze_audio_frame(0.7);
    if (!analysed(*p)) {
        state.SkipWithError("the window fell outside the samples");
        return;
    }
    const alloc_counter::Scope allocs;
    for (auto _ : state) {
        p->analyze_audio_frame(0.7);
        benchmark::DoNotOptimize(p->eq_heights.data());
        p->track_elapsed += FRAME_DELAY;
        if (p->track_elapsed > REWIND_AFTER) {
            state.PauseTiming();
            p->track_elapsed = REWIND_TO;
            state.ResumeTiming();
        }
    }
    report_allocs(state, allocs);
}
BENCHMARK(BM_AnalyzeAudioFrame);

}  // namespace
