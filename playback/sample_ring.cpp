/*
 * Moves frames through the ring by counters that only grow; a count modulo the capacity gives the
 * slot. The producer publishes write_ after copying in and the consumer read_ after copying out,
 * while a flush only sets a mark that the next read turns into freed slots.
 */
#include "playback/sample_ring.h"

#include <algorithm>
#include <cstring>

// The audio callback must never wait on a lock hidden in an atomic.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// A capacity of 0 becomes 1, since positions are taken modulo it.
SampleRing::SampleRing(std::size_t capacity_frames)
    : capacity_(std::max<std::size_t>(capacity_frames, 1)), samples_(capacity_ * CHANNELS) {}

std::size_t SampleRing::free_frames() const {
    // The acquire pairs with the release in read(), so slots count as free only once the consumer
    // has finished copying them.
    const std::uint64_t used = write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire);
    return capacity_ - static_cast<std::size_t>(used);
}

std::size_t SampleRing::write(const std::int16_t* samples, std::size_t frames) {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(frames, free_frames());
    if (n == 0) return 0;
    const std::size_t at = static_cast<std::size_t>(w % capacity_);
    // Split at the ring's end: with capacity 8, w 14 and n 5, two frames go to slot 6 and three to
    // slot 0.
    const std::size_t first = std::min(n, capacity_ - at);
    std::memcpy(&samples_[at * CHANNELS], samples, first * CHANNELS * sizeof(std::int16_t));
    std::memcpy(&samples_[0], samples + first * CHANNELS, (n - first) * CHANNELS * sizeof(std::int16_t));
    write_.store(w + n, std::memory_order_release);
    return n;
}

std::uint64_t SampleRing::flush() {
    // Position before number: a consumer that sees the number also sees the position it stands
    // for.
    discard_to_.store(write_.load(std::memory_order_relaxed), std::memory_order_release);
    const std::uint64_t number = flushes_.load(std::memory_order_relaxed) + 1;
    flushes_.store(number, std::memory_order_release);
    return number;
}

std::uint64_t SampleRing::consumer_start(std::uint64_t& flush_number) const {
    // The flush's number before its position, and the position before the
    // write index: each is then at least as new as the one before it.
    flush_number = flushes_.load(std::memory_order_acquire);
    const std::uint64_t discard = discard_to_.load(std::memory_order_acquire);
    // An old mark stays behind: with read_ at 160 and a mark at 100, reading goes on from 160.
    return std::max(read_.load(std::memory_order_relaxed), discard);
}

std::size_t SampleRing::readable() const {
    std::uint64_t flush_number = 0;
    const std::uint64_t r = consumer_start(flush_number);
    return static_cast<std::size_t>(write_.load(std::memory_order_acquire) - r);
}

std::size_t SampleRing::read(std::int16_t* samples, std::size_t frames) {
    std::uint64_t flush_number = 0;
    const std::uint64_t r = consumer_start(flush_number);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const std::size_t n = std::min(frames, static_cast<std::size_t>(w - r));
    if (n > 0) {
        const std::size_t at = static_cast<std::size_t>(r % capacity_);
        const std::size_t first = std::min(n, capacity_ - at);
        std::memcpy(samples, &samples_[at * CHANNELS], first * CHANNELS * sizeof(std::int16_t));
        std::memcpy(samples + first * CHANNELS, &samples_[0], (n - first) * CHANNELS * sizeof(std::int16_t));
    }
    // Stored even when n is 0, which is how acknowledge_flush() frees the flushed slots.
    read_.store(r + n, std::memory_order_release);
    if (acknowledged_.load(std::memory_order_relaxed) != flush_number)
        acknowledged_.store(flush_number, std::memory_order_release);
    return n;
}
