// The per-frame step that takes the background probe's lengths: while the
// worker is busy on a file, and once it has gone through every one.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/processes.h"

namespace {

enum class Stage { probing, finished };

// A probe that holds its first file until the prober is ended, and says
// when it has got that far.
auto held_until_stopped(std::atomic<bool>& holding) {
    return [&holding](const std::string&, std::stop_token stop) -> std::optional<double> {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        holding = true;
        cv.wait(lock, stop, [] { return false; });
        return std::nullopt;
    };
}

void BM_ApplyProbedLengths(benchmark::State& state, Stage stage) {
    std::atomic<bool> holding{false};  // outlives the player, whose prober's worker may set it
    auto p = bench::make_player();
    p->tracks = bench::sample_playlist();
    std::vector<std::string> paths;
    for (const Track& t : p->tracks) paths.push_back(t.path);
    if (stage == Stage::probing) {
        p->length_prober.emplace(std::move(paths), 0, held_until_stopped(holding));
        // The worker's own set-up allocates; the frames after it must not.
        while (!holding) std::this_thread::yield();
    } else {
        const std::size_t alone = own_threads();
        p->length_prober.emplace(std::move(paths), 0, [](const std::string&, std::stop_token) { return 200.4; });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (own_threads() > alone && std::chrono::steady_clock::now() < deadline) {
            p->apply_probed_lengths();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        p->apply_probed_lengths();
        if (own_threads() > alone || track_length(p->tracks.back()) != 200) {
            state.SkipWithError("the lengths did not arrive");
            return;
        }
    }
    const alloc_counter::Scope allocs;
    for (auto _ : state) {
        p->apply_probed_lengths();
        benchmark::DoNotOptimize(p->tracks.data());
    }
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocs.count()), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_ApplyProbedLengths, probing, Stage::probing);
BENCHMARK_CAPTURE(BM_ApplyProbedLengths, finished, Stage::finished);

}  // namespace
