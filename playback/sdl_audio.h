#pragma once

#include <memory>

#include "playback/audio_layer.h"

struct _Mix_Music;

// The audio layer over SDL2_mixer's music API.
class SdlAudioLayer final : public AudioLayer {
public:
    SdlAudioLayer() = default;
    ~SdlAudioLayer() override;
    SdlAudioLayer(const SdlAudioLayer&) = delete;
    SdlAudioLayer& operator=(const SdlAudioLayer&) = delete;

    void open(const OutputFormat& format) override;
    void load(const std::string& path) override;
    void play() override;
    void pause() override;
    void resume() override;
    void halt() override;
    void set_volume(double fraction) override;
    bool busy() override;
    void close() override;

private:
    struct MusicDeleter {
        void operator()(_Mix_Music* music) const;
    };
    void require_open() const;

    bool sdl_started_ = false;
    bool device_open_ = false;
    std::unique_ptr<_Mix_Music, MusicDeleter> music_;
};
