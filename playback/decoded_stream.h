#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playback/audio_layer.h"
#include "playback/track_decoder.h"

// The one music stream: a track's decoder fills its ring on a thread of its
// own, and the mixer's music hook only copies from the ring, at the volume.
// No file is read, no lock taken and nothing allocated where the sound is
// made. While the ring is empty (storage stalled beyond what it holds) the
// hook plays silence and the stream's clock stands.
//
// Threading: `mix` runs on the audio thread, everything else on the main
// thread; what they share is atomic. The stream is only replaced while the
// hook is not installed (see SdlAudioLayer).
class DecodedStream {
public:
    // Starts decoding `path` from `from_seconds` on a thread of its own and
    // returns at once; `poll_start` tells later whether it sounds. While
    // `threads` counts too many decoders still stuck in reads of files let
    // go of, the new one waits for one of them to end.
    DecodedStream(std::string path, double from_seconds, std::shared_ptr<DecoderThreads> threads);
    DecodedStream(const DecodedStream&) = delete;
    DecodedStream& operator=(const DecodedStream&) = delete;

    // Never blocks. `sounding` once the first frames are decoded (the length
    // is known from then on), `failed` when the file can't be opened, or
    // decodes to nothing; it stays at either after that.
    LoadState poll_start();
    bool start_pending() const { return start_ == LoadState::starting; }

    std::optional<double> duration() const { return duration_; }
    // Where the file stands in what has been mixed: the start position plus
    // the frames handed to the device since.
    double position() const {
        return from_seconds_ + static_cast<double>(frames_mixed_.load(std::memory_order_relaxed)) / RATE;
    }
    // True while nothing has been mixed, so playing this stream starts at its first frame.
    bool at_start() const { return !begun_.load(); }

    void begin() {
        paused_ = false;
        begun_ = true;
    }
    void set_paused(bool paused) { paused_ = paused; }
    bool paused() const { return paused_.load(); }
    void set_volume(int volume) { volume_ = volume; }  // 0..128, the mixer's scale
    bool finished() const { return finished_.load(); }

    // The stream that follows this one without a gap: once this one's last
    // frame is mixed, the hook goes on with `next`'s first in the same
    // buffer, and this stream's position runs on past its end. Null lets it go.
    // Set while the hook is installed; `next` has begun and stays until
    // take_over() or this is cleared.
    void follow_with(DecodedStream* next) { next_.store(next, std::memory_order_release); }
    // Where this stream's own sound ended within its position, once the hook
    // has gone on into the next one.
    std::optional<double> seam() const {
        const std::uint64_t at = seam_frames_.load(std::memory_order_acquire);
        if (at == NO_SEAM) return std::nullopt;
        return from_seconds_ + static_cast<double>(at) / RATE;
    }
    // This stream takes over from `before`, which has gone on into it: what
    // was mixed of it counts as its own. With the hook not installed.
    // Its position goes on from `before`'s at the seam, as the timeline does.
    void take_over(const DecodedStream& before) {
        const std::uint64_t at = before.seam_frames_.load(std::memory_order_acquire);
        if (at == NO_SEAM) return;
        from_seconds_ = before.from_seconds_ + static_cast<double>(at) / RATE;
        frames_mixed_.store(before.frames_mixed_.load() - at, std::memory_order_relaxed);
    }
    const std::string& path() const { return path_; }

    // Adds the next `len` bytes of the stream into `stream` at the volume;
    // what the ring does not hold yet stays silent.
    void mix(std::uint8_t* stream, int len);
    static void mix_callback(void* self, std::uint8_t* stream, int len);

    static constexpr int RATE = 44100;
    // Decoders of files let go of that may still be reading, beyond which a
    // new one waits: a share that stopped answering costs a few threads, not one a key.
    static constexpr int MOST_DECODER_THREADS = 6;

private:
    static constexpr std::uint64_t NO_SEAM = ~std::uint64_t{0};
    bool decoder_done() const;
    // Copies up to `frames` frames of `decoder` into `out` at the volume; how many, and whether it is done.
    std::size_t mix_from(TrackDecoder& decoder, std::uint8_t* out, std::size_t frames, bool& done);

    std::string path_;
    double from_seconds_;
    std::shared_ptr<DecoderThreads> threads_;
    std::unique_ptr<TrackDecoder> decoder_;  // made once there is room for its thread
    std::optional<double> duration_;
    LoadState start_ = LoadState::starting;
    std::vector<std::int16_t> scratch_;  // the hook's, sized once
    std::atomic<TrackDecoder*> sound_{nullptr};  // decoder_, for the hook once it is made
    std::atomic<DecodedStream*> next_{nullptr};
    std::atomic<std::uint64_t> seam_frames_{NO_SEAM};  // frames_mixed_ where this one's sound ended
    std::atomic<std::uint64_t> frames_mixed_{0};
    std::atomic<int> volume_{128};
    std::atomic<bool> paused_{false};
    std::atomic<bool> begun_{false};
    std::atomic<bool> finished_{false};
};
