#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "playback/sample_ring.h"

// How many decoders' threads of one owner are alive, those it has let go
// of included: a thread stuck in a read of a file that stopped answering
// ends only once the read returns, and the owner may hold back new ones
// while too many linger.
class DecoderThreads {
public:
    int alive() const { return alive_.load(std::memory_order_acquire); }

private:
    friend class TrackDecoder;
    std::atomic<int> alive_{0};
};

// One track decoded on a thread of its own into a ring of sound, a few
// seconds ahead of the consumer (the audio callback), which only reads the
// ring. Everything it tells is an atomic: no caller waits on it.
//
// Destruction never waits for the thread, which may be stuck in a read of
// a share that stopped answering: it asks the thread to stop and leaves it
// to end by itself once its read returns, holding only what it shares.
class TrackDecoder {
public:
    enum class State {
        opening,
        ready,   // its first frames are in the ring, or the file ended before any
        ended,   // everything is decoded; the ring may still hold the last of it
        failed,  // the file could not be opened or decoded
    };

    static constexpr std::size_t DEFAULT_RING_FRAMES = 4 * 44100;

    // Starts decoding `path` from output frame `start_frame`. `threads`,
    // when given, counts this decoder's thread while it lives.
    TrackDecoder(std::string path, std::int64_t start_frame, std::shared_ptr<DecoderThreads> threads = nullptr,
                 std::size_t ring_frames = DEFAULT_RING_FRAMES);
    TrackDecoder(const TrackDecoder&) = delete;
    TrackDecoder& operator=(const TrackDecoder&) = delete;
    ~TrackDecoder();

    // The consumer reads this; the decoder's thread is its only producer.
    SampleRing& ring() { return shared_->ring; }

    State state() const { return shared_->state.load(std::memory_order_acquire); }
    // The track's length in seconds, once opened, where the file says it.
    std::optional<double> duration_seconds() const;
    // Frames written to the ring since the start or the last seek taken.
    std::uint64_t frames_produced() const { return shared_->produced.load(std::memory_order_acquire); }
    // The output frame the newest seek taken started at (the start frame before any).
    std::int64_t produced_from() const { return shared_->produced_from.load(std::memory_order_acquire); }
    // The ring flush that the newest seek taken made (0 before any): once
    // ring().acknowledged_flush() reaches it, what is read is from the seek on.
    std::uint64_t seek_flush() const { return shared_->seek_flush.load(std::memory_order_acquire); }
    // Seeks taken so far; seek() asks for one more.
    std::uint64_t seeks_taken() const { return shared_->seeks_taken.load(std::memory_order_acquire); }

    // Asks for decoding to go on from output frame `frame`: the thread
    // flushes the ring and decodes on from that exact sample. The flushed
    // slots fill again once the consumer has taken the flush in: by a read,
    // or ring().acknowledge_flush() where it plays nothing.
    void seek(std::int64_t frame);
    // Asks the thread to stop decoding; the ring keeps what it holds.
    void stop();

    struct Shared {
        explicit Shared(std::size_t frames) : ring(frames) {}
        SampleRing ring;
        std::string path;
        std::shared_ptr<DecoderThreads> threads;
        std::atomic<State> state{State::opening};
        std::atomic<double> duration{-1};
        std::atomic<std::uint64_t> produced{0};
        std::atomic<std::int64_t> produced_from{0};
        std::atomic<std::uint64_t> seek_flush{0};
        std::atomic<std::uint64_t> seeks_taken{0};
        std::atomic<bool> stop{false};
        // A seek asked for: its frame, then its number.
        std::atomic<std::int64_t> seek_frame{0};
        std::atomic<std::uint64_t> seeks_asked{0};
        // The thread sleeps here while the ring is full or all is decoded.
        std::mutex mutex;
        std::condition_variable wake;
    };

private:
    void wake_thread();
    std::shared_ptr<Shared> shared_;
};
