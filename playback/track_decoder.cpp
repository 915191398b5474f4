/*
 * Decodes an audio file into a sample ring on a detached thread, so no caller waits for file
 * reads. The thread and the TrackDecoder each hold the same Shared block, which therefore lives
 * until the later of the two lets go. Requests go in as atomics followed by a wake; progress comes
 * back as atomics. Each round of the thread's loop looks at the stop first, then at a new seek,
 * then at the state, and only then decodes or writes.
 */
#include "playback/track_decoder.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include "playback/audio_decoder.h"

namespace {

// The audio callback takes no lock, so it cannot wake the thread: while the
// ring is full, the thread looks again this often.
constexpr auto FULL_RING_POLL = std::chrono::milliseconds(20);
constexpr std::size_t CHUNK_FRAMES = 2048;

using State = TrackDecoder::State;

// What the audio callback reads of the decoder: atomics without a lock.
static_assert(std::atomic<State>::is_always_lock_free && std::atomic<double>::is_always_lock_free &&
              std::atomic<std::uint64_t>::is_always_lock_free);

// Several seeks asked in a row collapse into one: the count jumps to the newest number. If a newer
// frame is read with an older number, the next round sees the newer number and seeks again.
void take_seek(TrackDecoder::Shared& s, AudioDecoder& decoder, std::uint64_t& seeks_done) {
    const std::uint64_t asked = s.seeks_asked.load(std::memory_order_acquire);
    if (asked == seeks_done) return;
    seeks_done = asked;
    const std::int64_t frame = s.seek_frame.load(std::memory_order_acquire);
    const bool moved = decoder.seek_to_frame(frame);
    s.produced.store(0, std::memory_order_release);
    s.produced_from.store(frame, std::memory_order_release);
    s.seek_flush.store(s.ring.flush(), std::memory_order_release);
    // Failed is final: a later seek that succeeds brings back only an ended decoder.
    if (!moved) s.state.store(State::failed, std::memory_order_release);
    else if (s.state.load(std::memory_order_relaxed) == State::ended) s.state.store(State::ready, std::memory_order_release);
    // Last: whoever sees the seek taken sees the state and the flush it made.
    s.seeks_taken.store(asked, std::memory_order_release);
}

void decode(TrackDecoder::Shared& s, std::int64_t start_frame) {
    auto decoder = AudioDecoder::open_file(s.path, &s.stop);
    if (!decoder) {
        s.state.store(State::failed, std::memory_order_release);
        return;
    }
    if (const auto d = decoder->duration_seconds()) s.duration.store(*d, std::memory_order_release);
    std::uint64_t seeks_done = 0;
    if (start_frame > 0 && !decoder->seek_to_frame(start_frame)) {
        s.state.store(State::failed, std::memory_order_release);
        return;
    }
    std::array<std::int16_t, CHUNK_FRAMES * SampleRing::CHANNELS> chunk{};
    std::size_t pending = 0;  // frames of `chunk` not yet in the ring
    // Frames of `chunk` already written. If the ring takes 500 of 2048, `pending` becomes 1548 and
    // the next write starts at frame 500.
    std::size_t pending_at = 0;
    while (!s.stop.load(std::memory_order_acquire)) {
        if (s.seeks_asked.load(std::memory_order_acquire) != seeks_done) {
            take_seek(s, *decoder, seeks_done);
            // The rest of the chunk is from before the seek; written now, it would land behind the
            // flush and pass for sound from the new place.
            pending = 0;
            continue;
        }
        // Relaxed is enough: once the thread runs, it alone writes the state.
        const State state = s.state.load(std::memory_order_relaxed);
        const auto asked = [&] {
            return s.stop.load(std::memory_order_acquire) ||
                   s.seeks_asked.load(std::memory_order_acquire) != seeks_done;
        };
        if (state == State::ended || state == State::failed) {
            // Nothing more to decode: only a seek or the stop wakes it.
            std::unique_lock lock(s.mutex);
            s.wake.wait(lock, asked);
            continue;
        }
        // Checked only with frames in hand, so one chunk is decoded ahead even while the ring is
        // full.
        if (pending > 0 && s.ring.free_frames() == 0) {
            std::unique_lock lock(s.mutex);
            s.wake.wait_for(lock, FULL_RING_POLL, asked);
            continue;
        }
        if (pending == 0) {
            pending = decoder->decode(chunk.data(), CHUNK_FRAMES);
            pending_at = 0;
            if (pending == 0) {
                // A failure counts as failed only when no sound came from the very start. After
                // 3000 frames, or at once after starting from frame 44100, it ends the track
                // instead.
                const bool nothing = s.produced.load(std::memory_order_relaxed) == 0 &&
                                     s.produced_from.load(std::memory_order_relaxed) == 0;
                s.state.store(decoder->failed() && nothing ? State::failed : State::ended, std::memory_order_release);
                continue;
            }
        }
        const std::size_t put = s.ring.write(chunk.data() + pending_at * SampleRing::CHANNELS, pending);
        pending -= put;
        pending_at += put;
        // Counted after the write, so a reader never sees frames counted that are not yet in the
        // ring.
        s.produced.fetch_add(put, std::memory_order_release);
        if (put > 0 && state == State::opening) s.state.store(State::ready, std::memory_order_release);
    }
}

}  // namespace

TrackDecoder::TrackDecoder(std::string path, std::int64_t start_frame, std::shared_ptr<DecoderThreads> threads,
                           std::size_t ring_frames)
    : shared_(std::make_shared<Shared>(ring_frames)) {
    shared_->path = std::move(path);
    shared_->threads = std::move(threads);
    shared_->produced_from.store(start_frame);
    // Counted before the thread exists, so its own decrement cannot come first and the owner sees
    // it at once.
    if (shared_->threads) shared_->threads->alive_.fetch_add(1, std::memory_order_acq_rel);
    try {
        std::thread([shared = shared_, start_frame] {
            // Named for top -H and the benchmarks.
            pthread_setname_np(pthread_self(), "orvane-decode");
            decode(*shared, start_frame);
            if (shared->threads) shared->threads->alive_.fetch_sub(1, std::memory_order_acq_rel);
        }).detach();
    } catch (const std::system_error&) {
        // No thread started, so nothing else would take the count back; the object still stands,
        // in the failed state.
        if (shared_->threads) shared_->threads->alive_.fetch_sub(1, std::memory_order_acq_rel);
        shared_->state.store(State::failed, std::memory_order_release);
    }
}

TrackDecoder::~TrackDecoder() { stop(); }

// A negative value means that no length has been stored, either because the file is not open yet
// or because it names none.
std::optional<double> TrackDecoder::duration_seconds() const {
    const double d = shared_->duration.load(std::memory_order_acquire);
    if (d < 0) return std::nullopt;
    return d;
}

void TrackDecoder::seek(std::int64_t frame) {
    // The frame goes before the number: a thread that sees the new number then also sees this
    // frame or a newer one.
    shared_->seek_frame.store(frame, std::memory_order_release);
    shared_->seeks_asked.fetch_add(1, std::memory_order_acq_rel);
    wake_thread();
}

void TrackDecoder::stop() {
    shared_->stop.store(true, std::memory_order_release);
    wake_thread();
}

void TrackDecoder::wake_thread() {
    // Under the lock, so the wake cannot fall between the thread's look and
    // its wait; the thread holds it only while it waits.
    { const std::lock_guard lock(shared_->mutex); }
    shared_->wake.notify_all();
}
