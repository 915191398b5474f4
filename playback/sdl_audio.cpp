#include "playback/sdl_audio.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstring>

#include "app/signals.h"
#include "app/unique_fd.h"
#include "library/audio_formats.h"

namespace {
[[noreturn]] void fail(const char* what) { throw AudioError(std::string(what) + ": " + Mix_GetError()); }

// SDL2_mixer 2.6 has no MP4 reader: it takes such a file (.m4a) for a tracker
// module and reads all of it into memory before refusing it, 60 MB for an
// hour of music. An MP4 file names its brand in a "ftyp" box right at the start.
bool is_mp4_container(const std::string& path) {
    // Non-blocking, in case the file has just been replaced by a FIFO.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    char head[8];
    ssize_t n = -1;
    do {
        n = ::read(fd.get(), head, sizeof head);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head + 4, "ftyp", 4) == 0;
}

// SDL2_mixer has its own decoders for these: a file of one of them that it
// refuses is damaged, and asking ffmpeg would only add the time ffmpeg takes
// to fail to the silence before the next track.
bool named_as_mixer_format(const std::string& path) {
    const AudioFormat* format = audio_format_of(path);
    return format && format->player == FormatPlayer::mixer;
}

// The table gives these to ffmpeg: the mixer has no reader for most of them
// and would read all of such a file into memory to find it is no tracker module.
bool named_as_fallback_format(const std::string& path) {
    const AudioFormat* format = audio_format_of(path);
    return format && format->player == FormatPlayer::fallback;
}
}  // namespace

void SdlAudioLayer::MusicDeleter::operator()(_Mix_Music* music) const { Mix_FreeMusic(music); }

SdlAudioLayer::~SdlAudioLayer() { close(); }

void SdlAudioLayer::require_open() const {
    if (!device_open_) throw AudioError("audio device is not open");
}

void SdlAudioLayer::open(const OutputFormat& format) {
    if (device_open_) return;
    const HandledSignalsBlocked signals_blocked;  // SDL starts its threads in here
    // The player handles its signals itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (!sdl_started_) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) fail("SDL audio init");
        sdl_started_ = true;
    }
    // Decoders are loaded on demand; asking up front only makes later loads cheaper.
    Mix_Init(MIX_INIT_MP3 | MIX_INIT_OGG | MIX_INIT_FLAC | MIX_INIT_OPUS);

    // SDL2_mixer 2.6 does not tell which device it opened, but it leaves it
    // running: the one that goes from stopped to playing across the open is ours.
    constexpr SDL_AudioDeviceID MAX_PROBED_ID = 32;
    bool was_stopped[MAX_PROBED_ID + 1] = {};
    for (SDL_AudioDeviceID id = 1; id <= MAX_PROBED_ID; ++id)
        was_stopped[id] = SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_STOPPED;
    if (Mix_OpenAudio(format.frequency, AUDIO_S16SYS, format.channels, format.buffer_size) != 0)
        fail("open audio");
    device_open_ = true;
    device_id_ = 0;
    for (SDL_AudioDeviceID id = 1; id <= MAX_PROBED_ID && device_id_ == 0; ++id)
        if (was_stopped[id] && SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_PLAYING) device_id_ = id;

    int frequency = 0;
    Uint16 sample_format = 0;
    int channels = 0;
    if (Mix_QuerySpec(&frequency, &sample_format, &channels) != 0) {
        device_format_.frequency = frequency;
        device_format_.channels = channels;
        device_takes_s16_ = sample_format == AUDIO_S16SYS;
    }
    run_device(false);  // nothing to play until a stream starts
}

void SdlAudioLayer::run_device(bool running) {
    // SDL2's audio thread keeps waking for every buffer while its device is
    // merely paused. Holding the device's lock parks it on that lock instead,
    // so nothing runs for the audio while nothing plays; the stream stays at
    // its sample. The lock is recursive, so our own calls still go through.
    if (device_id_ == 0 || running != device_held_) return;
    if (running) {
        SDL_UnlockAudioDevice(device_id_);
        device_held_ = false;
    } else {
        SDL_LockAudioDevice(device_id_);
        device_held_ = true;
    }
}

void SdlAudioLayer::unhook_stream() {
    if (stream_hooked_) {
        // Takes the audio lock: once it returns, the callback is not running
        // and will not run again, so the stream may change or go.
        Mix_HookMusic(nullptr, nullptr);
        stream_hooked_ = false;
    }
}

void SdlAudioLayer::drop_stream() {
    unhook_stream();
    // Waiting for ffmpeg to die would cost the frame a few milliseconds.
    if (stream_) {
        stream_->end();
        stream_.reset();
    }
}

bool SdlAudioLayer::sounding() const {
    if (stream_hooked_) return stream_ && !stream_->paused() && !stream_->finished();
    return Mix_PlayingMusic() != 0 && Mix_PausedMusic() == 0;
}

bool SdlAudioLayer::start_stream(double from_seconds) {
    stream_ = FallbackStream::start(stream_path_, device_format_, FIRST_PCM_TIMEOUT, from_seconds);
    if (!stream_) return false;
    stream_->set_volume(volume_);
    return true;
}

LoadState SdlAudioLayer::load(const std::string& path) {
    require_open();
    // The new content replaces what plays; after a halt there is nothing
    // left to stop, and the audio thread is already free of our lock.
    if (device_held_ || stream_ || Mix_PlayingMusic() != 0) halt();
    stream_path_.clear();
    stream_failed_ = false;
    music_.reset();
    music_seekable_ = false;
    duration_.reset();
    // Opening a FIFO or a device would block the player, and neither holds a song.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw AudioError("load: not a regular file");

    std::string refused = "load: no MP4 reader";
    if (!is_mp4_container(path) && !named_as_fallback_format(path)) {
        music_.reset(Mix_LoadMUS(path.c_str()));
        if (music_) {
            // The library seeks within these; a tracker module would take a position as a pattern.
            const Mix_MusicType type = Mix_GetMusicType(music_.get());
            music_seekable_ =
                type == MUS_WAV || type == MUS_MP3 || type == MUS_OGG || type == MUS_FLAC || type == MUS_OPUS;
            const double length = Mix_MusicDuration(music_.get());
            if (length > 0) duration_ = length;
            return LoadState::sounding;
        }
        refused = std::string("load: ") + Mix_GetError();
        if (named_as_mixer_format(path)) throw AudioError(refused);
    }
    if (!device_takes_s16_) throw AudioError(refused);
    stream_path_ = path;
    if (!start_stream(0.0)) {
        stream_path_.clear();
        throw AudioError(refused);
    }
    // Whether ffmpeg can decode the file shows in poll(), frames later.
    return LoadState::starting;
}

void SdlAudioLayer::play() {
    require_open();
    if (!stream_path_.empty()) {
        unhook_stream();
        if (!stream_ || !stream_->at_start()) {
            // Playing again starts from the first sample, so from a new decoder.
            drop_stream();
            if (!start_stream(start_at_)) throw AudioError("play: the decoder did not start");
        }
        stream_->begin();
        Mix_HookMusic(FallbackStream::mix_callback, stream_.get());
        stream_hooked_ = true;
    } else if (!music_ || Mix_FadeInMusicPos(music_.get(), 0, 0, start_at_) != 0) {
        fail("play");
    }
    start_at_ = 0.0;
    run_device(true);
}

void SdlAudioLayer::pause() {
    require_open();
    Mix_PauseMusic();
    if (stream_) stream_->set_paused(true);
    run_device(false);
}

void SdlAudioLayer::resume() {
    require_open();
    Mix_ResumeMusic();
    if (stream_) stream_->set_paused(false);
    run_device(true);
}

void SdlAudioLayer::halt() {
    require_open();
    // A load often comes next: the device rests only once poll() finds it idle.
    run_device(true);
    Mix_HaltMusic();
    drop_stream();  // a later play starts a new decoder from the beginning
    start_at_ = 0.0;
}

bool SdlAudioLayer::can_seek() const noexcept { return music_ ? music_seekable_ : !stream_path_.empty(); }

LoadState SdlAudioLayer::seek(double seconds) {
    require_open();
    if (!can_seek()) throw AudioError("seek: this content can't be moved within");
    seconds = std::max(0.0, seconds);
    if (music_) {
        // Paused music still counts as playing here; music not started yet
        // has no position to move, so its play starts there instead.
        if (Mix_PlayingMusic() == 0)
            start_at_ = seconds;
        else if (Mix_SetMusicPosition(seconds) != 0)
            fail("seek");
        return LoadState::sounding;
    }
    // The fallback's decoder starts again at the position, as a load starts
    // it: nothing waits for its first PCM, which poll() picks up.
    const bool hooked = stream_hooked_;
    const bool held = stream_ && stream_->paused();
    drop_stream();
    if (!start_stream(seconds)) {
        stream_path_.clear();
        duration_.reset();
        stream_failed_ = true;  // poll() reports the content gone, as after a failed start
        throw AudioError("seek: the decoder did not start");
    }
    if (!hooked) {
        start_at_ = seconds;
        return LoadState::starting;
    }
    stream_->begin();
    stream_->set_paused(held);
    Mix_HookMusic(FallbackStream::mix_callback, stream_.get());
    stream_hooked_ = true;
    return LoadState::starting;
}

LoadState SdlAudioLayer::poll() {
    if (!device_open_) return LoadState::none;
    LoadState state = stream_failed_ ? LoadState::failed : music_ ? LoadState::sounding : LoadState::none;
    if (stream_) {
        switch (state = stream_->poll_start()) {
            case LoadState::none:
            case LoadState::starting:
                break;
            case LoadState::sounding:
                duration_ = stream_->duration();
                break;
            case LoadState::failed:
                drop_stream();
                stream_path_.clear();
                duration_.reset();
                stream_failed_ = true;
                state = LoadState::failed;
                break;
        }
    }
    run_device(sounding());
    return state;
}

void SdlAudioLayer::set_volume(double fraction) {
    require_open();
    // The hooked stream mixes on the same 0..128 scale as the music volume.
    volume_ = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * MIX_MAX_VOLUME));
    Mix_VolumeMusic(volume_);
    if (stream_) stream_->set_volume(volume_);
}

bool SdlAudioLayer::busy() {
    require_open();
    // A stream counts from its play on, also while its decoder starts up;
    // one that ends before any sound has not played but failed, which
    // poll() is about to say.
    if (!stream_path_.empty())
        return stream_hooked_ && stream_ && (!stream_->finished() || stream_->start_pending());
    return Mix_PlayingMusic() != 0;  // paused music counts as playing
}

void SdlAudioLayer::close() {
    drop_stream();
    stream_failed_ = false;
    stream_path_.clear();
    music_.reset();
    music_seekable_ = false;
    start_at_ = 0.0;
    duration_.reset();
    if (device_open_) {
        run_device(true);  // closing waits for the audio thread, which must not be parked
        Mix_CloseAudio();
        device_open_ = false;
        device_id_ = 0;
    }
    if (sdl_started_) {
        Mix_Quit();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        sdl_started_ = false;
    }
}
