#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "playback/audio_device.h"
#include "playback/audio_layer.h"
#include "playback/decoded_stream.h"

// The audio layer over SDL2_mixer: the mixer keeps the device and the
// mixing, and its music hook plays the one music stream, a track decoded on
// a thread of its own (see DecodedStream). Every format goes the same way,
// and nothing here reads a file: a load, a play or a seek starts a decoder
// and returns at once; poll() tells, frame by frame, whether it has come up.
// A seek is a new decoder from the new position; the old one goes, and one
// stuck in a read ends by itself.
//
// The track queued to follow is decoded ahead too, and the hook goes on
// into it in the buffer where this one's last sample is: no gap. The
// timeline runs on through the seam, so the queued track takes over, and
// says so, once its first sample is heard.
//
// While nothing sounds the device is parked (see AudioDevice::park); every
// call that changes the stream lets it run first, so the audio thread never
// waits for a load. Parked for a few seconds, it is let go, so the sound
// server can suspend its sink; a play, a resume, a seek or a load asks for it
// again. A track playing while its decoder opens is no idle device.
//
// While no device is open (none yet, the last one went away, or it was let
// go) the content is kept as a path and a position, and every call is kept
// for when a device is back: the track then goes on from there.
//
// What a frame asks (position, busy, poll) is answered from what the mixer's
// post-mix hook recorded and from the stream's atomics, never through the
// mixer's lock.
class SdlAudioLayer final : public AudioLayer {
public:
    SdlAudioLayer();
    ~SdlAudioLayer() override;
    SdlAudioLayer(const SdlAudioLayer&) = delete;
    SdlAudioLayer& operator=(const SdlAudioLayer&) = delete;

    void open(const PcmFormat& format) override;
    LoadState load(const std::string& path) override;
    void play() override;
    void pause() override;
    void resume() override;
    void halt() override;
    void set_volume(double fraction) override;
    bool busy() override;
    LoadState seek(double seconds) override;
    bool can_seek() const noexcept override { return !path_.empty(); }
    std::optional<double> duration() const noexcept override { return duration_; }
    std::optional<double> position() const noexcept override;
    LoadState poll() override;
    void before_stop() override;
    void after_continue() override;
    void queue_next(const std::string& path) override;
    NextState poll_next() override;
    void close() override;

private:
    // What the content does once a device is back.
    struct Kept {
        bool started = false;  // played and not halted: busy
        bool paused = false;
        double position = 0.0;
        bool sounded = false;  // its sound had come up
    };
    Kept& kept();
    bool calls_kept() const { return !device_.ready(); }
    void start_stream(double from_seconds);
    void start_sound();
    void hook_stream();
    void unhook_stream();
    void drop_stream();
    void drop_next();
    void follow_seam();  // the queued track's first sample heard: it takes over
    LoadState come_back();
    LoadState kept_state() const;  // what poll() says while no device is ready
    void keep_content();  // before the device goes: the stream on it goes first
    void go_away();
    void let_device_go();
    void start_epoch(double origin);
    void lose_content();  // the content can't be played after all
    bool sounding() const;
    double heard(std::int64_t at_ns) const;
    double heard_now() const;  // as the frames and the bus are shown it

    AudioDevice device_;
    std::shared_ptr<DecoderThreads> decoder_threads_ = std::make_shared<DecoderThreads>();
    std::optional<Kept> kept_;  // while no device is ready
    mutable double shown_ = -HUGE_VAL;  // the last heard_now(), within timeline epoch shown_epoch_
    mutable std::uint32_t shown_epoch_ = 0;
    bool resting_ = false;  // kept because the device was let go, not lost
    std::string path_;      // the loaded file; empty when nothing is
    bool paused_ = false;   // as the last play, pause or resume left it
    std::unique_ptr<DecodedStream> stream_;
    std::unique_ptr<DecodedStream> next_stream_;  // queued, for stream_ to go on into
    bool next_started_ = false;  // it took over since poll_next() last said so
    double track_offset_ = 0.0;  // where the loaded track began, in the timeline's seconds
    bool stream_hooked_ = false;
    bool stream_failed_ = false;  // its decoder gave no sound; reported until the next load
    double start_at_ = 0.0;       // where the next play starts: a seek made before it
    int volume_ = 128;
    std::optional<double> duration_;
};
