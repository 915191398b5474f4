// Frame building: the empty-library notice and the dashboard, resting and lit,
// with the heap allocations one frame makes once the buffers are warm.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include "bench/bench_support.h"
#include "system/display_text.h"
#include "system/unique_fd.h"
#include "tests/support/alloc_counter.h"

namespace {

enum class Lighting { resting, full, random };

std::unique_ptr<TUIPlayer> dashboard_player(Lighting lighting) {
    auto p = bench::make_player();
    p->tracks = bench::sample_playlist();
    p->current_track_idx = 10;
    p->is_playing = true;
    p->real_fft_enabled = true;
    p->track_elapsed = 83.4;
    p->music_dir = "/tmp/music";
    switch (lighting) {
        case Lighting::resting:
            // Where the heights settle while paused: only coloured blanks in the bottom row.
            p->eq_heights.assign(33, 0.02);
            p->wave_history.assign(33, 0.02);
            break;
        case Lighting::full:
            p->eq_heights.assign(33, 1.0);
            p->wave_history.assign(33, 0.8);
            break;
        case Lighting::random: {
            std::mt19937 rng(20240601);
            std::uniform_real_distribution<double> u(0.0, 1.0);
            for (double& h : p->eq_heights) h = u(rng);
            p->wave_history.assign(33, 0.8);
            break;
        }
    }
    return p;
}

// Runs `draw` once to warm the buffers, then times it and reports the
// allocations per frame and the frame's size.
template <class Draw>
void time_frames(benchmark::State& state, Draw draw) {
    const std::size_t bytes = draw().size();
    const alloc_counter::Scope allocs;
    for (auto _ : state) {
        const std::string& frame = draw();
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocs.count()), benchmark::Counter::kAvgIterations);
    state.counters["frame_bytes"] = static_cast<double>(bytes);
}

void BM_EmptyLibraryScreen(benchmark::State& state) {
    auto p = bench::make_player();
    p->music_dir = "/home/listener/Musics";
    time_frames(state, [&]() -> const std::string& { return p->draw_no_tracks_screen(); });
}
BENCHMARK(BM_EmptyLibraryScreen);

void BM_Dashboard(benchmark::State& state, Lighting lighting) {
    auto p = dashboard_player(lighting);
    time_frames(state, [&]() -> const std::string& { return p->draw_player_screen(); });
}
BENCHMARK_CAPTURE(BM_Dashboard, resting, Lighting::resting);
BENCHMARK_CAPTURE(BM_Dashboard, lit_full, Lighting::full);
BENCHMARK_CAPTURE(BM_Dashboard, lit_random, Lighting::random);

// The visible width of a whole lit dashboard, the largest styled text drawn.
void BM_CleanLenDashboard(benchmark::State& state) {
    auto p = dashboard_player(Lighting::full);
    const std::string text = p->draw_player_screen();
    std::size_t width = 0;
    for (auto _ : state) {
        width = clean_len(text);
        benchmark::DoNotOptimize(width);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["text_bytes"] = static_cast<double>(text.size());
    state.counters["visible_chars"] = static_cast<double>(width);
}
BENCHMARK(BM_CleanLenDashboard);

// Names that are all wide characters and emoji: every width goes through the
// Unicode table instead of the plain-text paths.
void BM_DashboardWideNames(benchmark::State& state) {
    auto p = dashboard_player(Lighting::random);
    for (std::size_t k = 0; k < p->tracks.size(); ++k) {
        p->tracks[k].title = "東京の夜 " + std::to_string(k) + " 🎶 ミッドナイト・シティ・ポップ";
        p->tracks[k].artist = "アーティスト／アルバム 🎵";
    }
    time_frames(state, [&]() -> const std::string& { return p->draw_player_screen(); });
}
BENCHMARK(BM_DashboardWideNames);

// The per-frame read of the window size, on a pseudo-terminal.
void BM_FrameSizeCheck(benchmark::State& state) {
    const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    const UniqueFd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY));
    auto p = bench::make_player();
    p->output_fd = slave.get();
    bool small = false;
    for (auto _ : state) {
        p->check_terminal_size();
        small = p->terminal_too_small();
        benchmark::DoNotOptimize(small);
    }
}
BENCHMARK(BM_FrameSizeCheck);

}  // namespace
