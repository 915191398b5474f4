// The empty-library watch when nothing arrives, over a tree of 200 folders:
// its share of every frame (one non-blocking read of the inotify
// descriptor), and the once-a-second look at each folder's times; and its
// frames while a large file is copied in, the folder never settling.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "library/folder_watch.h"
#include "system/unique_fd.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace {

void BM_FolderWatch(benchmark::State& state, std::chrono::milliseconds step) {
    const TempDir dir("watch-bench");
    const std::string root = dir / "Musics";
    for (int i = 0; i < 200; ++i) std::filesystem::create_directories(root + "/Folder " + std::to_string(i));
    auto now = std::chrono::steady_clock::now();
    FolderWatch watch(root, SIZE_MAX, now);
    watch.rescan_due(now);
    if (!watch.active() || inotify_watches() != 201) {
        state.SkipWithError("inotify is not available here");
        return;
    }
    std::int64_t due = 0;
    const alloc_counter::Scope allocs;
    for (auto _ : state) {
        now += step;
        due += watch.rescan_due(now) ? 1 : 0;
    }
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocs.count()), benchmark::Counter::kAvgIterations);
    state.counters["rescans"] = static_cast<double>(due);
}
// A frame within the second: only the read.
BENCHMARK_CAPTURE(BM_FolderWatch, frame, std::chrono::milliseconds(0));
// A second later every time: the read and the look at 201 folders' times.
BENCHMARK_CAPTURE(BM_FolderWatch, safety_check, std::chrono::milliseconds(1000));

// A write of 64 KiB between frames: the events it brings are read and
// keep the folder stirring, never making a rescan due within the cap.
void BM_FolderWatchCopying(benchmark::State& state) {
    const TempDir dir("watch-bench");
    const std::string root = dir / "Musics";
    std::filesystem::create_directories(root);
    auto now = std::chrono::steady_clock::now();
    FolderWatch watch(root, SIZE_MAX, now);
    watch.rescan_due(now);
    const UniqueFd file(::open((root + "/big.flac").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!watch.active() || !file) {
        state.SkipWithError("inotify is not available here");
        return;
    }
    const std::string chunk(64 * 1024, 'x');
    std::int64_t due = 0;
    const alloc_counter::Scope allocs;
    for (auto _ : state) {
        state.PauseTiming();
        if (::pwrite(file.get(), chunk.data(), chunk.size(), 0) != static_cast<ssize_t>(chunk.size())) {
            state.SkipWithError("write failed");
            break;
        }
        state.ResumeTiming();
        due += watch.rescan_due(now) ? 1 : 0;  // time stands still: within the cap
    }
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocs.count()), benchmark::Counter::kAvgIterations);
    state.counters["rescans"] = static_cast<double>(due);
}
BENCHMARK(BM_FolderWatchCopying);

}  // namespace
