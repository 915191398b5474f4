#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playback/audio_layer.h"
#include "system/child_process.h"
#include "system/ffmpeg_command.h"

// The input's length from ffmpeg's report ("Duration: 00:03:12.45,"), or
// nothing when it reports none ("Duration: N/A") or the text has no such line.
std::optional<double> parse_reported_duration(std::string_view report);

// How long ffmpeg may take to produce its first PCM before the file counts as
// one it can't decode. Starting ffmpeg takes a tenth of that on a busy machine.
inline constexpr std::chrono::milliseconds FIRST_PCM_TIMEOUT{5000};

// A music stream for files the audio library can't open: ffmpeg decodes them
// into a pipe and the device callback mixes what it finds there. The pipe
// is the only buffer, so memory stays the same whatever the file's length;
// ffmpeg simply waits while the pipe is full.
//
// Threading: `mix` runs on the audio thread, everything else on the main
// thread. The main thread reads ffmpeg's report on standard error until the
// first PCM is there, the audio thread owns both pipes' reads from then on;
// what they share is atomic. The decoder itself is only replaced while the
// callback is not installed (see SdlAudioLayer).
class FallbackStream {
public:
    // Starts the decoder and returns at once; `poll_start` tells later
    // whether it produced sound. Nothing when ffmpeg can't be started.
    static std::unique_ptr<FallbackStream> start(const std::string& path, const PcmFormat& format,
                                                std::chrono::milliseconds first_pcm_timeout = FIRST_PCM_TIMEOUT,
                                                double from_seconds = 0.0);

    // Never blocks. `sounding` once the first PCM has arrived (the length is
    // known from then on), `failed` when the decoder ended without any or
    // took longer than the timeout; it stays at either after that.
    LoadState poll_start();
    bool start_pending() const { return start_ == LoadState::starting; }

    struct Started {  // only start() makes one
        explicit Started() = default;
    };
    FallbackStream(Started, ChildProcess decoder, const PcmFormat& format, std::chrono::steady_clock::time_point deadline,
                   double from_seconds);
    FallbackStream(const FallbackStream&) = delete;
    FallbackStream& operator=(const FallbackStream&) = delete;
    ~FallbackStream() = default;

    std::optional<double> duration() const { return duration_; }
    // Where the file stands in what has been mixed: the start position plus
    // the frames handed to the device since.
    double position() const {
        return from_seconds_ + static_cast<double>(frames_mixed_.load(std::memory_order_relaxed)) / frequency_;
    }
    // True while nothing has been taken from the decoder, so playing this
    // stream starts at the file's first sample.
    bool at_start() const { return !begun_.load(); }

    void begin() {
        paused_ = false;
        begun_ = true;
    }
    void set_paused(bool paused) { paused_ = paused; }
    bool paused() const { return paused_.load(); }
    void set_volume(int volume) { volume_ = volume; }  // 0..128, the mixer's scale
    bool finished() const { return finished_.load(); }

    // Adds the next `len` bytes of the stream into `stream` at the volume;
    // whatever the pipe does not hold yet stays silent. A stream that is
    // begun before its first PCM sounds as soon as that arrives.
    void mix(std::uint8_t* stream, int len);
    static void mix_callback(void* self, std::uint8_t* stream, int len);

    // Kills the decoder's group at once, once the callback no longer runs,
    // and hands it to the reaper.
    void end() { decoder_.end(); }

private:
    ChildProcess decoder_;
    std::optional<double> duration_;
    std::chrono::steady_clock::time_point deadline_;
    LoadState start_ = LoadState::starting;
    std::string report_;        // standard error up to the first PCM
    bool hang_up_seen_ = false;
    std::vector<std::uint8_t> pending_;  // read but not yet mixed; between calls at most a partial frame
    std::size_t pending_bytes_ = 0;
    std::size_t frame_bytes_;
    double frequency_;
    double from_seconds_;
    std::atomic<std::uint64_t> frames_mixed_{0};
    bool stderr_open_ = true;  // the main thread's until report_read_, then the audio thread's
    std::atomic<bool> report_read_{false};
    std::atomic<bool> got_pcm_{false};  // the audio thread has read PCM
    std::atomic<int> volume_{128};
    std::atomic<bool> paused_{false};
    std::atomic<bool> begun_{false};
    std::atomic<bool> finished_{false};
};
