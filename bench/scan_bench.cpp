// One scan of a 10,000-file library in 500 folders, half of them audio.

#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_support.h"
#include "tests/support/alloc_counter.h"

namespace {

// Built on first use and removed when the program exits.
const std::string& library_root() {
    // The benchmark library may call the function below several times while it settles the
    // iteration count; the static lets those calls share one tree.
    static const auto tree = [] {
        auto dir = std::make_unique<TempDir>("scan-bench");
        bench::generate_tree(dir->path() + "/Musics");
        return dir;
    }();
    static const std::string root = tree->path() + "/Musics";
    return root;
}

void BM_ScanLibrary(benchmark::State& state) {
    auto p = bench::make_player();
    p->music_dir = library_root();
    p->scan_music_directory();  // warms the directory and inode caches
    // 500 folders of 20 files, half of them audio, must give 5,000 tracks; a scan that missed some
    // would report too short a time.
    if (p->tracks.size() != static_cast<std::size_t>(bench::TREE_AUDIO_FILES)) {
        state.SkipWithError("the scan did not find every audio file");
        return;
    }
    const alloc_counter::Scope allocs;
    for (auto _ : state) {
        state.PauseTiming();
        // Emptied off the clock, so that each timed scan starts without tracks.
        p->tracks.clear();
        state.ResumeTiming();
        p->scan_music_directory();
        benchmark::DoNotOptimize(p->tracks.data());
    }
    state.counters["allocs_per_scan"] =
        benchmark::Counter(static_cast<double>(allocs.count()), benchmark::Counter::kAvgIterations);
    state.counters["tracks"] = static_cast<double>(p->tracks.size());
    // Counts the files that are not audio too: 20 scans in one measured second give 200,000 files
    // per second.
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * bench::TREE_FILES,
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanLibrary)->Unit(benchmark::kMillisecond);

}  // namespace
