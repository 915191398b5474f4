// The session bus's share of every frame: the poll of its descriptor, the
// handling of what waits there and the check for changes to announce, on a
// private dbus-daemon.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "bench/bench_support.h"
#include "system/unique_fd.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/bus_daemon.h"
#include "tests/support/temp_dir.h"

// sd-bus allocates with malloc, which the operator new counter can't see, so
// this binary counts the C allocations too, whoever makes them.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
}
namespace {
std::atomic<std::uint64_t> c_allocations{0};
}
extern "C" void* malloc(std::size_t size) {
    c_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
    c_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
    c_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}

namespace {

// A player playing track 3 of the sample playlist, its keys read from an
// empty pipe; with `on_bus`, on a bus of its own, given 150 ms to be greeted
// and granted its name.
struct BusRig {
    std::optional<PrivateSessionBus> daemon;
    TempDir runtime{"bench-runtime"};  // where the cover store goes, not the user's own
    UniqueFd keys_in;
    UniqueFd keys_out;
    std::unique_ptr<TUIPlayer> player;

    bool start(benchmark::State& state, bool on_bus) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return false;
        }
        keys_in.reset(fds[0]);
        keys_out.reset(fds[1]);
        PlayerOptions o;
        o.caps = Capabilities{true, false, false};
        o.start_up = false;
        o.input_fd = keys_in.get();
        player = std::make_unique<TUIPlayer>(std::move(o));
        player->tracks = bench::sample_playlist();
        player->current_track_idx = 3;
        player->is_playing = true;
        if (!on_bus) return true;
        try {
            daemon.emplace();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return false;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", daemon->address().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        player->connect_bus();
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("XDG_RUNTIME_DIR");
        // The greeting and the name request are answered through the loop,
        // and the current track's tags are asked for and taken, as in the
        // first frames of a run.
        for (int frame = 0; frame < 30 && player->bus; ++frame) {
            player->poll_bus(player->wait_for_inputs(true, std::chrono::nanoseconds(0)).bus);
            player->publish_bus_changes();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!player->bus) {
            state.SkipWithError("the player did not stay on the bus");
            return false;
        }
        return true;
    }
};

// Runs `frame` once per iteration on a fresh rig and reports the C++ and
// the C allocations it made.
template <typename F>
void measure_frames(benchmark::State& state, bool on_bus, F&& frame) {
    BusRig rig;
    if (!rig.start(state, on_bus)) return;
    TUIPlayer& p = *rig.player;
    const alloc_counter::Scope allocs;
    const std::uint64_t c_before = c_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) frame(p);
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocs.count()), benchmark::Counter::kAvgIterations);
    state.counters["mallocs_per_iter"] = benchmark::Counter(
        static_cast<double>(c_allocations.load(std::memory_order_relaxed) - c_before), benchmark::Counter::kAvgIterations);
    if (on_bus && !p.bus) state.SkipWithError("the connection was lost");
}

// The frame's whole input step with nobody typing or calling: the one poll
// of the keys and the bus, the bus's handling and the check for changes to
// announce. Without a bus it is the keys' poll alone, so the difference is
// what the bus adds to a frame.
void BM_FrameInputs(benchmark::State& state, bool on_bus) {
    measure_frames(state, on_bus, [](TUIPlayer& p) {
        const TUIPlayer::Waiting waiting = p.wait_for_inputs(true, std::chrono::nanoseconds(0));
        benchmark::DoNotOptimize(p.poll_bus(waiting.bus));
        p.publish_bus_changes();
        benchmark::DoNotOptimize(waiting);
    });
}
BENCHMARK_CAPTURE(BM_FrameInputs, no_bus, false);
BENCHMARK_CAPTURE(BM_FrameInputs, bus_idle, true);

// The bus's own part of an idle frame, once the shared poll found nothing.
void BM_BusStepIdle(benchmark::State& state) {
    measure_frames(state, true, [](TUIPlayer& p) {
        benchmark::DoNotOptimize(p.poll_bus(false));
        p.publish_bus_changes();
    });
}
BENCHMARK(BM_BusStepIdle);

// A frame whose volume changed: one PropertiesChanged signal built and sent.
void BM_BusAnnouncesVolume(benchmark::State& state) {
    measure_frames(state, true, [](TUIPlayer& p) {
        p.volume = p.volume == 70 ? 71 : 70;
        benchmark::DoNotOptimize(p.poll_bus(p.wait_for_inputs(true, std::chrono::nanoseconds(0)).bus));
        p.publish_bus_changes();
    });
}
BENCHMARK(BM_BusAnnouncesVolume);

}  // namespace
