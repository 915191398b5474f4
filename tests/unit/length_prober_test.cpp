// The background probe: what reaches the main loop, in which order, that
// the loop never waits for it, and the player's rules for the lengths it finds.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/player.h"
#include "library/length_prober.h"
#include "support/player_rig.h"
#include "support/processes.h"

namespace {

using Found = std::vector<std::pair<std::size_t, double>>;

// The prober's worker is one of the process's threads until it has gone
// through every file. Takes until it has ended, or 10 s have passed, and once more after,
// so that every result has been taken. `alone` is the count before the prober.
template <typename F>
void take_all(LengthProber& prober, std::size_t alone, F&& on_length) {
    // The thread count covers the whole process, so `alone` must be taken before the prober is
    // made, and no other thread may start or end in between. The deadline turns a stuck worker
    // into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (own_threads() > alone && std::chrono::steady_clock::now() < deadline) {
        prober.take(on_length);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(own_threads(), alone) << "the worker never got through the list";
    prober.take(on_length);
}

// A probe that holds each file until the test lets it go, or a stop is asked for.
struct Gate {
    // Guards `open` and `asked`, which the worker and the test both touch.
    std::mutex m;
    // The wait that also wakes on a stop token exists only on condition_variable_any.
    std::condition_variable_any cv;
    bool open = false;
    std::vector<std::string> asked;

    // Records the path before it blocks, so a test that sees asked_count() leave zero knows the
    // worker is inside a probe. The wait ends on release() or on a stop; with an empty token only
    // release() can end it.
    std::optional<double> probe(const std::string& path, std::stop_token stop) {
        std::unique_lock lock(m);
        asked.push_back(path);
        cv.wait(lock, stop, [&] { return open; });
        // The wait can end for either reason, and a requested stop wins even when the gate is
        // open.
        if (stop.stop_requested()) return std::nullopt;
        return 5.0;
    }
    // The lock is given up before the notify, so the woken worker doesn't run straight into a held
    // mutex. The gate stays open afterwards, and later files pass without waiting.
    void release() {
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
    std::size_t asked_count() {
        std::lock_guard lock(m);
        return asked.size();
    }
};

// Starting at index 3 of five, the files are probed as 3, 4, 0, 1, 2. Each result carries its
// index in the list given, not its place in that order, and a file without a length hands over
// nothing.
TEST(LengthProber, HandsOverEveryLengthFoundOnceStartingAtTheFirstIndexAndWrapping) {
    std::mutex m;
    std::vector<std::string> asked;
    const std::map<std::string, std::optional<double>> lengths = {
        {"a", 1.5}, {"b", 2.5}, {"c", std::nullopt}, {"d", 4.5}, {"e", 5.5}};
    const std::size_t alone = own_threads();
    LengthProber prober({"a", "b", "c", "d", "e"}, 3, [&](const std::string& path, std::stop_token) {
        // Runs on the worker's thread, so `asked` needs the lock; `lengths` is const and is read
        // without one.
        std::lock_guard lock(m);
        asked.push_back(path);
        return lengths.at(path);
    });
    Found found;
    take_all(prober, alone, [&](std::size_t index, double seconds) { found.emplace_back(index, seconds); });
    EXPECT_EQ(found, (Found{{3, 4.5}, {4, 5.5}, {0, 1.5}, {1, 2.5}})) << "c found nothing";
    std::lock_guard lock(m);
    EXPECT_EQ(asked, (std::vector<std::string>{"d", "e", "a", "b", "c"}));
}

TEST(LengthProber, TakingNeverWaitsForAFileInHand) {
    Gate gate;
    const std::size_t alone = own_threads();
    LengthProber prober({"slow", "next"}, 0, [&](const std::string& p, std::stop_token s) { return gate.probe(p, s); });
    while (gate.asked_count() == 0) std::this_thread::yield();
    Found found;
    // The gate opens only after this loop, so a take that waited for the file in hand would never
    // return.
    for (int frame = 0; frame < 3; ++frame) prober.take([&](std::size_t i, double s) { found.emplace_back(i, s); });
    EXPECT_TRUE(found.empty());
    EXPECT_GT(own_threads(), alone) << "the worker is still on the file in hand";
    gate.release();
    // The worker finishes the held file and then goes through the open gate with the second, so
    // both lengths arrive in list order.
    take_all(prober, alone, [&](std::size_t i, double s) { found.emplace_back(i, s); });
    EXPECT_EQ(found, (Found{{0, 5.0}, {1, 5.0}}));
}

TEST(LengthProber, EndingStopsTheFileInHandAndStartsNoOther) {
    Gate gate;
    const std::size_t alone = own_threads();
    const auto start = std::chrono::steady_clock::now();
    {
        LengthProber prober({"a", "b", "c"}, 0,
                            [&](const std::string& p, std::stop_token s) { return gate.probe(p, s); });
        while (gate.asked_count() == 0) std::this_thread::yield();
    }  // the gate never opens: only the stop request lets the probe return
    // The bound covers construction, the wait for the first probe and the destructor.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the end waited for the worker";
    // The worker goes on its own, the gate still shut.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (own_threads() > alone && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Must stop the test on failure: the next line reads `asked` without the lock, which is sound
    // only once the worker has ended.
    ASSERT_EQ(own_threads(), alone) << "the worker never ended";
    EXPECT_EQ(gate.asked, (std::vector<std::string>{"a"}));
}

// The gate is shared with the probe by value, because the worker outlives the prober and still
// uses the gate after the inner scope has closed.
TEST(LengthProber, EndingNeverWaitsForAProbeThatIgnoresTheStop) {
    // A read on a share that stopped answering: it returns when it returns.
    auto shut = std::make_shared<Gate>();
    const std::size_t alone = own_threads();
    {
        // The probe passes the gate an empty token in place of its own, so the stop request made
        // at the end of the scope can't wake it.
        LengthProber prober({"hung", "next"}, 0, [shut](const std::string& p, std::stop_token) {
            return shut->probe(p, {});
        });
        while (shut->asked_count() == 0) std::this_thread::yield();
    }
    EXPECT_GT(own_threads(), alone) << "the worker is still in its read";
    shut->release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (own_threads() > alone && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(own_threads(), alone) << "once the read returns, the worker ends and starts no other";
    // The released probe returns a length as usual, yet "next" is never asked for: the stop is
    // honoured between files.
    EXPECT_EQ(shut->asked_count(), 1u);
}

TEST(LengthProber, AnEmptyListStartsNoWorker) {
    const std::size_t alone = own_threads();
    // The return type is spelled out because nullopt alone would not make the lambda return an
    // optional.
    LengthProber prober({}, 0, [](const std::string&, std::stop_token) -> std::optional<double> {
        ADD_FAILURE() << "nothing to probe";
        return std::nullopt;
    });
    // No waiting first: a worker started by the constructor would already be counted here.
    EXPECT_EQ(own_threads(), alone);
    prober.take([](std::size_t, double) { ADD_FAILURE() << "nothing to take"; });
}

// ---------------------------------------------------------------------------
// The player's side

// Probes the rig's tracks with the given lengths, by path, and applies them all.
void probe_rig(Rig& rig, std::map<std::string, std::optional<double>> lengths) {
    std::vector<std::string> paths;
    // Pushed in track order, so an index from the prober is also an index into `tracks`.
    for (const Track& t : rig.p().tracks) paths.push_back(t.path);
    const std::size_t alone = own_threads();
    rig.p().length_prober.emplace(std::move(paths), 0, [lengths](const std::string& path, std::stop_token) {
        const auto it = lengths.find(path);
        return it == lengths.end() ? std::nullopt : it->second;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (own_threads() > alone && std::chrono::steady_clock::now() < deadline) {
        rig.p().apply_probed_lengths();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(own_threads(), alone) << "the worker never got through the list";
    // A length found between the last round and the worker's end is still waiting, and is applied
    // here.
    rig.p().apply_probed_lengths();
}

// Lengths are rounded to the nearest second but never down to zero: 26.9 gives 27, 12.5 gives 13
// and 0.3 gives 1.
TEST(ProbedLengths, ReplaceTheEstimateInWholeSecondsWhereOneWasFound) {
    Rig rig({.tracks = 4, .duration = 100});
    probe_rig(rig, {{"/music/a.mp3", 26.9}, {"/music/b.mp3", 12.5}, {"/music/c.mp3", std::nullopt},
                    {"/music/d.mp3", 0.3}});
    const auto& t = rig.p().tracks;
    EXPECT_EQ(track_length(t[0]), 27);
    EXPECT_EQ(track_length(t[1]), 13);
    EXPECT_EQ(track_length(t[2]), 100) << "a file the probe can't read keeps its estimate";
    EXPECT_EQ(track_length(t[3]), 1);
}

TEST(ProbedLengths, WinOverTheAudioLayersWhetherTheyArriveBeforeOrAfterTheLoad) {
    // The audio layer guesses a VBR mp3's length from its first frame.
    {
        Rig rig({.tracks = 2});
        rig.audio->lengths["/music/a.mp3"] = 106.0;
        rig.p().load_track();
        // Shows that the layer's length is in use first, so that the 27 below can only come from
        // the probe.
        ASSERT_EQ(track_length(rig.p().tracks[0]), 106);
        probe_rig(rig, {{"/music/a.mp3", 26.9}});
        EXPECT_EQ(track_length(rig.p().tracks[0]), 27) << "after the load";
        // A second load asks the audio layer again, which still answers 106; the probed length
        // must not be overwritten.
        rig.p().load_track();
        EXPECT_EQ(track_length(rig.p().tracks[0]), 27) << "and at the next load";
    }
    {
        Rig rig({.tracks = 2});
        rig.audio->lengths["/music/a.mp3"] = 14.0;
        probe_rig(rig, {{"/music/a.mp3", 24.6}});
        rig.p().load_track();
        EXPECT_EQ(track_length(rig.p().tracks[0]), 25) << "before the load";
    }
    {
        Rig rig({.tracks = 2});
        rig.audio->lengths["/music/a.mp3"] = 241.0;
        probe_rig(rig, {{"/music/a.mp3", std::nullopt}});
        rig.p().load_track();
        EXPECT_EQ(track_length(rig.p().tracks[0]), 241) << "where the probe found nothing, the layer's length is taken";
    }
}

// The probed 7.2 is kept as 7 whole seconds, and play starts at 100, so by the clock alone the
// track ends at 107. The second half has a stream that answers, and there the answer decides.
TEST(ProbedLengths, TheClockEndsATrackAtItsProbedLengthOnlyWhereTheSoundCantBeAsked) {
    {
        Rig rig({.start = 100.0, .tracks = 3, .duration = 100});
        probe_rig(rig, {{"/music/a.mp3", 7.2}});
        rig.start_playing();
        // With the stream unable to say whether it still plays, only the clock is left: 106.9 is
        // 6.9 s in and stays, 107.1 is past 7 and moves on.
        rig.audio->fail_times("busy", 1000);
        rig.tick_at(106.9);
        EXPECT_EQ(rig.p().current_track_idx, 0);
        rig.tick_at(107.1);
        EXPECT_EQ(rig.p().current_track_idx, 1) << "no answer from the stream: after its real length";
    }
    {
        Rig rig({.start = 100.0, .tracks = 3, .duration = 100});
        probe_rig(rig, {{"/music/a.mp3", 7.2}});
        rig.start_playing();
        // Ten seconds in, well past the 7, but the stream still reports sound.
        rig.tick_at(110.0);
        EXPECT_EQ(rig.p().current_track_idx, 0) << "loaded: the sound goes on past the length";
        // The track changes at the next tick once the stream says it has finished.
        rig.audio->busy = false;
        rig.tick_at(110.5);
        EXPECT_EQ(rig.p().current_track_idx, 1);
    }
}

}  // namespace
