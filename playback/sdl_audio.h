#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playback/audio_layer.h"
#include "playback/fallback_stream.h"

struct _Mix_Music;

// The audio layer over SDL2_mixer's music API. A file in a format SDL2_mixer
// has no reader for (the table's fallback formats, MP4 whatever its name, and
// what it refuses of the formats it reads only in part) is decoded by ffmpeg
// instead and fed to the mixer's music hook, so it behaves as the one music
// stream all the same. No call waits for that decoder:
// poll() tells, frame by frame, whether it has come up.
//
// While nothing sounds the device's lock is held so that its thread sleeps
// (see run_device); every call that changes the stream lets go of it first,
// so the audio thread never waits for a load.
class SdlAudioLayer final : public AudioLayer {
public:
    SdlAudioLayer() = default;
    ~SdlAudioLayer() override;
    SdlAudioLayer(const SdlAudioLayer&) = delete;
    SdlAudioLayer& operator=(const SdlAudioLayer&) = delete;

    void open(const OutputFormat& format) override;
    LoadState load(const std::string& path) override;
    void play() override;
    void pause() override;
    void resume() override;
    void halt() override;
    void set_volume(double fraction) override;
    bool busy() override;
    LoadState seek(double seconds) override;
    bool can_seek() const noexcept override;
    std::optional<double> duration() const noexcept override { return duration_; }
    LoadState poll() override;
    void close() override;

private:
    struct MusicDeleter {
        void operator()(_Mix_Music* music) const;
    };
    void require_open() const;
    void unhook_stream();
    void drop_stream();
    void run_device(bool running);
    bool sounding() const;
    bool start_stream(double from_seconds);

    bool sdl_started_ = false;
    bool device_open_ = false;
    std::uint32_t device_id_ = 0;  // 0 when it could not be told
    bool device_held_ = false;     // its lock is ours, so its thread is parked
    PcmFormat device_format_;
    bool device_takes_s16_ = true;
    std::unique_ptr<_Mix_Music, MusicDeleter> music_;
    std::string stream_path_;
    std::unique_ptr<FallbackStream> stream_;
    bool stream_hooked_ = false;
    bool stream_failed_ = false;  // its decoder gave no sound; reported until the next load
    bool music_seekable_ = false;  // the library can move within this music
    double start_at_ = 0.0;        // where the next play starts: a seek made before it
    int volume_ = 128;
    std::optional<double> duration_;
};
