#include "playback/decoded_stream.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

namespace {
// The hook copies through this many frames at a time: a device buffer of
// 2048 frames takes one step.
constexpr std::size_t SCRATCH_FRAMES = 4096;
constexpr std::size_t FRAME_BYTES = SampleRing::CHANNELS * sizeof(std::int16_t);
}  // namespace

DecodedStream::DecodedStream(std::string path, double from_seconds, std::shared_ptr<DecoderThreads> threads)
    : path_(std::move(path)),
      from_seconds_(std::max(0.0, from_seconds)),
      threads_(std::move(threads)),
      scratch_(SCRATCH_FRAMES * SampleRing::CHANNELS) {
    poll_start();
}

void DecodedStream::mix_callback(void* self, std::uint8_t* stream, int len) {
    static_cast<DecodedStream*>(self)->mix(stream, len);
}

bool DecodedStream::decoder_done() const {
    const TrackDecoder::State state = decoder_->state();
    return state == TrackDecoder::State::ended || state == TrackDecoder::State::failed;
}

LoadState DecodedStream::poll_start() {
    if (start_ != LoadState::starting) return start_;
    if (!decoder_) {
        if (threads_ && threads_->alive() >= MOST_DECODER_THREADS) return start_;
        const auto from_frame = static_cast<std::int64_t>(std::llround(from_seconds_ * RATE));
        decoder_ = std::make_unique<TrackDecoder>(path_, from_frame, threads_);
        sound_.store(decoder_.get(), std::memory_order_release);
    }
    // Read before the count: every frame is counted before the decoder says it is done.
    const bool done = decoder_done();
    const bool failed = decoder_->state() == TrackDecoder::State::failed;
    if (decoder_->frames_produced() > 0) {
        duration_ = decoder_->duration_seconds();
        start_ = LoadState::sounding;
    } else if (done || failed) {
        start_ = LoadState::failed;  // not a file it can open, or one that holds no sound
    }
    return start_;
}

std::size_t DecodedStream::mix_from(TrackDecoder& decoder, std::uint8_t* out, std::size_t frames, bool& done) {
    const int volume = volume_;
    std::size_t mixed = 0;
    while (mixed < frames) {
        // Read before the ring: a decoder done before this read has written
        // all it will, so an empty ring then is the end.
        const TrackDecoder::State state = decoder.state();
        done = state == TrackDecoder::State::ended || state == TrackDecoder::State::failed;
        const std::size_t n = decoder.ring().read(scratch_.data(), std::min(frames - mixed, SCRATCH_FRAMES));
        if (n > 0 && volume > 0)
            SDL_MixAudioFormat(out + mixed * FRAME_BYTES, reinterpret_cast<const Uint8*>(scratch_.data()),
                               AUDIO_S16SYS, static_cast<Uint32>(n * FRAME_BYTES), volume);
        mixed += n;
        if (n == 0) break;
    }
    return mixed;
}

void DecodedStream::mix(std::uint8_t* stream, int len) {
    if (!begun_ || paused_ || finished_ || len <= 0) return;
    TrackDecoder* const decoder = sound_.load(std::memory_order_acquire);
    if (!decoder) return;
    const std::size_t wanted = static_cast<std::size_t>(len) / FRAME_BYTES;
    std::size_t mixed = 0;
    bool done = false;
    if (seam_frames_.load(std::memory_order_relaxed) == NO_SEAM) {
        mixed = mix_from(*decoder, stream, wanted, done);
        frames_mixed_.fetch_add(mixed, std::memory_order_relaxed);
        if (mixed == wanted || !done) return;  // a short read: the rest stays silent, and the clock stands
        DecodedStream* const next = next_.load(std::memory_order_acquire);
        TrackDecoder* const following = next ? next->sound_.load(std::memory_order_acquire) : nullptr;
        if (!following) {
            finished_ = true;
            return;
        }
        // The last frame of this track, then the first of the next in the same buffer.
        seam_frames_.store(frames_mixed_.load(std::memory_order_relaxed), std::memory_order_release);
    }
    DecodedStream* const next = next_.load(std::memory_order_acquire);
    TrackDecoder* const following = next ? next->sound_.load(std::memory_order_acquire) : nullptr;
    if (!following) {
        finished_ = true;
        return;
    }
    const std::size_t more = mix_from(*following, stream + mixed * FRAME_BYTES, wanted - mixed, done);
    frames_mixed_.fetch_add(more, std::memory_order_relaxed);
    if (mixed + more < wanted && done) finished_ = true;
}
