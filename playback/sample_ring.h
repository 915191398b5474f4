#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// A ring of interleaved signed 16-bit stereo frames between one producer (a
// decoder's thread) and one consumer (the audio callback). Neither side
// waits, locks or allocates once it is made; the capacity is fixed then.
//
// Positions count frames since the ring was made and never wrap, so a
// flush is a position: the producer publishes "nothing before frame W is to
// be played" and the consumer jumps there on its next read. Until it has,
// the frames before W still hold their slots, so the producer never writes
// over a frame the consumer may be copying.
class SampleRing {
public:
    static constexpr std::size_t CHANNELS = 2;

    explicit SampleRing(std::size_t capacity_frames);
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    std::size_t capacity() const { return capacity_; }

    // Producer: copies up to `frames` frames in and returns how many fitted.
    std::size_t write(const std::int16_t* samples, std::size_t frames);
    // Producer: frames there is room for now.
    std::size_t free_frames() const;
    // Producer: everything written so far is dropped unread. Returns the
    // flush's number (1, 2, ...), which acknowledged_flush() reaches once
    // the consumer can no longer read any of it.
    std::uint64_t flush();

    // Consumer: copies up to `frames` frames out and returns how many.
    std::size_t read(std::int16_t* samples, std::size_t frames);
    // Consumer: frames waiting to be read, less any flushed.
    std::size_t readable() const;
    // Consumer: takes in any flush without reading, so the producer can
    // refill the flushed slots while nothing plays (paused, say).
    void acknowledge_flush() { read(nullptr, 0); }

    // Either side: the newest flush the consumer has acted on; no frame
    // written before it is read from then on.
    std::uint64_t acknowledged_flush() const { return acknowledged_.load(std::memory_order_acquire); }
    // Either side: frames the consumer has taken (flushed ones included).
    std::uint64_t read_position() const { return read_.load(std::memory_order_acquire); }
    std::uint64_t write_position() const { return write_.load(std::memory_order_acquire); }

private:
    // Where the consumer's next read begins, once any flush is applied.
    std::uint64_t consumer_start(std::uint64_t& flush_number) const;

    const std::size_t capacity_;
    std::vector<std::int16_t> samples_;
    // Each written by one side only.
    alignas(64) std::atomic<std::uint64_t> write_{0};      // producer
    std::atomic<std::uint64_t> discard_to_{0};             // producer
    std::atomic<std::uint64_t> flushes_{0};                // producer
    alignas(64) std::atomic<std::uint64_t> read_{0};       // consumer
    std::atomic<std::uint64_t> acknowledged_{0};           // consumer
};
