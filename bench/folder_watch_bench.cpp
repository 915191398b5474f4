// The empty-library watch's share of a frame when nothing arrives: one
// non-blocking read of the inotify descriptor, over a tree of 200 folders,
// and once a second (every 31st frame) a look at each folder's times.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/alloc_counter.h"
#include "library/folder_watch.h"
#include "tests/support/temp_dir.h"

namespace {

void BM_FolderWatchIdle(benchmark::State& state) {
    const TempDir dir("watch-bench");
    const std::string root = dir / "Musics";
    for (int i = 0; i < 200; ++i) std::filesystem::create_directories(root + "/Folder " + std::to_string(i));
    auto now = std::chrono::steady_clock::now();
    FolderWatch watch(root, SIZE_MAX, now);
    watch.rescan_due(now);
    if (!watch.active() || watch.watched_folders() != 201) {
        state.SkipWithError("inotify is not available here");
        return;
    }
    std::int64_t due = 0;
    const alloc_counter::Scope allocs;
    for (auto _ : state) {
        now += std::chrono::milliseconds(33);  // one frame
        due += watch.rescan_due(now) ? 1 : 0;
    }
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocs.count()), benchmark::Counter::kAvgIterations);
    state.counters["rescans_per_frame"] =
        benchmark::Counter(static_cast<double>(due), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FolderWatchIdle);

}  // namespace
