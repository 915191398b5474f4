#include "playback/mix_timeline.h"

#include <algorithm>
#include <chrono>

std::int64_t steady_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MixTimeline::record(const Sample& sample) noexcept {
    // A sequence lock per slot: a reader that finds the count changed under
    // it drops what it read.
    const std::uint64_t index = written_.load(std::memory_order_relaxed);
    Slot& slot = slots_[index % SLOTS];
    slot.seq.store(2 * index + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.at_ns.store(sample.at_ns, std::memory_order_relaxed);
    slot.position.store(sample.position, std::memory_order_relaxed);
    slot.epoch.store(sample.epoch, std::memory_order_relaxed);
    slot.seq.store(2 * index + 2, std::memory_order_release);
    written_.store(index + 1, std::memory_order_release);
    last_at_.store(sample.at_ns, std::memory_order_release);
}

bool MixTimeline::read(std::uint64_t index, Sample& out) const noexcept {
    const Slot& slot = slots_[index % SLOTS];
    const std::uint64_t before = slot.seq.load(std::memory_order_acquire);
    if (before != 2 * index + 2) return false;  // not written yet, being written, or written over
    out.at_ns = slot.at_ns.load(std::memory_order_relaxed);
    out.position = slot.position.load(std::memory_order_relaxed);
    out.epoch = slot.epoch.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.seq.load(std::memory_order_relaxed) == before;
}

void MixTimeline::begin_epoch(double origin, std::int64_t at_ns) noexcept {
    origin_.store(origin, std::memory_order_relaxed);
    origin_at_.store(at_ns, std::memory_order_relaxed);
    epoch_.fetch_add(1, std::memory_order_release);
}

double MixTimeline::heard(std::int64_t at_ns, double latency) const noexcept {
    const auto target = at_ns - static_cast<std::int64_t>(std::max(0.0, latency) * 1e9);
    const std::uint32_t epoch = epoch_.load(std::memory_order_acquire);
    const Sample origin{origin_at_.load(std::memory_order_relaxed), origin_.load(std::memory_order_relaxed), epoch};
    Sample before = origin;
    Sample after{};
    bool has_after = false;
    // Back from the newest sample to the last one mixed by the target time;
    // the one found just before it is the next. A writer that laps the reader
    // (it would have to write the whole ring meanwhile) sends it round again.
    for (int round = 0; round < 4; ++round) {
        before = origin;
        has_after = false;
        bool lapped = false;
        const std::uint64_t written = written_.load(std::memory_order_acquire);
        for (std::uint64_t n = 0; n < SLOTS && n < written; ++n) {
            Sample s;
            if (!read(written - 1 - n, s)) {
                lapped = true;
                break;
            }
            if (s.epoch != epoch) break;
            if (s.at_ns <= target) {
                before = s;
                break;
            }
            if (n + 1 == SLOTS) {
                // Older than the ring holds: the oldest it has is the nearest.
                before = s;
                has_after = false;
                break;
            }
            after = s;
            has_after = true;
        }
        if (!lapped) break;
    }
    if (!has_after) return before.position;  // all it mixed has been heard by now
    const double advance = after.position - before.position;
    if (!(advance > 0)) return before.position;
    // The advance was mixed at the sound's pace, ending at the sample.
    const std::int64_t start = std::max(before.at_ns, after.at_ns - static_cast<std::int64_t>(advance * 1e9));
    if (target <= start) return before.position;
    return before.position + std::min(advance, static_cast<double>(target - start) / 1e9);
}
