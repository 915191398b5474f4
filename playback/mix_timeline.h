#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

// Where the content stood each time the mixer ran, so that what is heard can
// be told without asking the mixer (whose lock a callback stuck on a slow read
// holds): what is heard at t is what the mixer had reached at t - latency.
//
// One writer, the post-mix hook on the audio thread, records a sample after
// each mix; any thread reads, without a lock. Samples carry the epoch the
// reader set when the content last jumped (a load, a seek, a play), so a
// sample mixed before the jump never counts after it.
class MixTimeline {
public:
    static constexpr std::size_t SLOTS = 128;  // about 6 s of 46 ms buffers

    struct Sample {
        std::int64_t at_ns = 0;  // steady clock, when the mix ended
        double position = 0.0;   // seconds into the content the mixer had reached
        std::uint32_t epoch = 0;
    };

    // The writer's.
    void record(const Sample& sample) noexcept;

    // The reader's: a new epoch begins at `origin` seconds, at `at_ns`; every
    // later sample the writer takes with epoch() belongs to it.
    void begin_epoch(double origin, std::int64_t at_ns) noexcept;
    std::uint32_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }

    // What is heard at `at_ns` with `latency` seconds between the mixer and
    // the ear. The mixer moves at the sound's pace for as long as each
    // sample's advance, up to the sample: a pause (no advance) stands, and
    // between two buffers the position runs on smoothly. From the epoch's
    // origin until its first sample is heard, the origin.
    double heard(std::int64_t at_ns, double latency) const noexcept;

    // When the writer last recorded anything; 0 before that.
    std::int64_t last_at_ns() const noexcept { return last_at_.load(std::memory_order_acquire); }

private:
    struct Slot {
        std::atomic<std::uint64_t> seq{0};  // odd while being written
        std::atomic<std::int64_t> at_ns{0};
        std::atomic<double> position{0.0};
        std::atomic<std::uint32_t> epoch{0};
    };
    bool read(std::uint64_t index, Sample& out) const noexcept;

    std::array<Slot, SLOTS> slots_{};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::int64_t> last_at_{0};
    std::atomic<std::uint32_t> epoch_{0};
    std::atomic<double> origin_{0.0};
    std::atomic<std::int64_t> origin_at_{0};
};

static_assert(std::atomic<double>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

// The steady clock in nanoseconds, as the timeline counts.
std::int64_t steady_ns() noexcept;
