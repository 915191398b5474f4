#include "playback/sdl_audio.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cmath>

namespace {
[[noreturn]] void fail(const char* what) { throw AudioError(std::string(what) + ": " + Mix_GetError()); }
}  // namespace

void SdlAudioLayer::MusicDeleter::operator()(_Mix_Music* music) const { Mix_FreeMusic(music); }

SdlAudioLayer::~SdlAudioLayer() { close(); }

void SdlAudioLayer::require_open() const {
    if (!device_open_) throw AudioError("audio device is not open");
}

namespace {
// Threads inherit the signal mask they start with. SDL and the sound server's
// client start their threads while the device opens, so the signals the
// player handles are blocked around it: they then always land on the main
// thread, where they cut a sleep or a wait short.
class BlockInterruptHere {
public:
    BlockInterruptHere() {
        sigset_t block;
        sigemptyset(&block);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT}) sigaddset(&block, sig);
        pthread_sigmask(SIG_BLOCK, &block, &saved_);
    }
    ~BlockInterruptHere() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    BlockInterruptHere(const BlockInterruptHere&) = delete;
    BlockInterruptHere& operator=(const BlockInterruptHere&) = delete;

private:
    sigset_t saved_;
};
}  // namespace

void SdlAudioLayer::open(const OutputFormat& format) {
    if (device_open_) return;
    BlockInterruptHere block_interrupt;
    // The player handles its signals itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (!sdl_started_) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) fail("SDL audio init");
        sdl_started_ = true;
    }
    // Decoders are loaded on demand; asking up front only makes later loads cheaper.
    Mix_Init(MIX_INIT_MP3 | MIX_INIT_OGG | MIX_INIT_FLAC);
    if (Mix_OpenAudio(format.frequency, AUDIO_S16SYS, format.channels, format.buffer_size) != 0)
        fail("open audio");
    device_open_ = true;
}

void SdlAudioLayer::load(const std::string& path) {
    require_open();
    music_.reset();
    music_.reset(Mix_LoadMUS(path.c_str()));
    if (!music_) fail("load");
}

void SdlAudioLayer::play() {
    require_open();
    if (!music_ || Mix_PlayMusic(music_.get(), 0) != 0) fail("play");
}

void SdlAudioLayer::pause() {
    require_open();
    Mix_PauseMusic();
}

void SdlAudioLayer::resume() {
    require_open();
    Mix_ResumeMusic();
}

void SdlAudioLayer::halt() {
    require_open();
    Mix_HaltMusic();
}

void SdlAudioLayer::set_volume(double fraction) {
    require_open();
    Mix_VolumeMusic(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * MIX_MAX_VOLUME)));
}

bool SdlAudioLayer::busy() {
    require_open();
    return Mix_PlayingMusic() != 0;  // paused music counts as playing
}

void SdlAudioLayer::close() {
    music_.reset();
    if (device_open_) {
        Mix_CloseAudio();
        device_open_ = false;
    }
    if (sdl_started_) {
        Mix_Quit();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        sdl_started_ = false;
    }
}
