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
#include <chrono>
#include <cstring>

#include "library/audio_formats.h"
#include "playback/mixer_readers.h"
#include "system/unique_fd.h"

namespace {
[[noreturn]] void fail(const char* what) { throw AudioError(std::string(what) + ": " + Mix_GetError()); }

// SDL2_mixer 2.6 has no MP4 reader: it takes such a file (.m4a) for a tracker
// module and reads all of it into memory before refusing it, 60 MB for an
// hour of music. An MP4 file names its brand in a "ftyp" box right at the start.
bool is_mp4_container(const std::string& path, ReadAhead* read_ahead) {
    if (SDL_RWops* const head = read_ahead ? read_ahead->reader() : nullptr) {
        char brand[8];
        const bool mp4 = SDL_RWread(head, brand, sizeof brand, 1) == 1 && std::memcmp(brand + 4, "ftyp", 4) == 0;
        SDL_RWclose(head);
        return mp4;
    }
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

// The reader Mix_LoadMUS would take from the name: the table's, for a name
// only the mixer plays; for the rest the mixer looks at the file itself.
Mix_MusicType music_type_for(const std::string& path) {
    const AudioFormat* format = audio_format_of(path);
    return format && format->player == FormatPlayer::mixer ? music_type_of(format->reader) : MUS_NONE;
}

// Whether the format table gives a file of this name to `player`.
bool named_for(const std::string& path, FormatPlayer player) {
    const AudioFormat* format = audio_format_of(path);
    return format && format->player == player;
}
}  // namespace

void SdlAudioLayer::MusicDeleter::operator()(_Mix_Music* music) const { Mix_FreeMusic(music); }

namespace {
// A first device that is there opens in milliseconds; a server that takes
// longer is waited for in the background, as after a loss.
constexpr auto FIRST_OPEN_PATIENCE = std::chrono::milliseconds(1000);
// A track's head and tail come from the page cache in well under a
// millisecond and from a local disk in a few, or in tens on a busy machine
// whose worker waits for the CPU; a read that takes longer than most of a
// frame is a slow disk. The patience is for a worker not yet started.
constexpr auto OPEN_PATIENCE = std::chrono::milliseconds(200);
constexpr auto SLOW_READ = std::chrono::milliseconds(30);
}  // namespace

SdlAudioLayer::~SdlAudioLayer() { close(); }

bool SdlAudioLayer::kept() const { return !device_.ready() || opening_; }

SdlAudioLayer::Away& SdlAudioLayer::away() {
    if (!away_) away_.emplace();
    return *away_;
}

void SdlAudioLayer::open(const OutputFormat& format) {
    if (device_.ready()) return;
    device_.open(format, FIRST_OPEN_PATIENCE);
    if (!device_.ready()) away();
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
    stream_ = FallbackStream::start(stream_path_, device_.format(), FIRST_PCM_TIMEOUT, from_seconds);
    if (!stream_) return false;
    stream_->set_volume(volume_);
    return true;
}

LoadState SdlAudioLayer::load(const std::string& path) {
    // The new content replaces what plays; after a halt there is nothing
    // left to stop, and the audio thread is already free of our lock.
    if (device_.ready() && (!device_.running() || stream_ || Mix_PlayingMusic() != 0)) halt();
    path_.clear();
    stream_path_.clear();
    stream_failed_ = false;
    music_.reset();
    read_ahead_.reset();
    music_seekable_ = false;
    music_started_ = false;
    start_at_ = 0.0;
    paused_ = false;
    duration_.reset();
    disk_hold_ = false;
    opening_ = false;
    away_.reset();
    // Opening a FIFO or a device would block the player, and neither holds a song.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw AudioError("load: not a regular file");
    path_ = path;
    if (!device_.ready()) {
        away() = Away{};
        return LoadState::starting;  // until a device is back
    }
    try {
        return load_now(0.0);
    } catch (const AudioError&) {
        path_.clear();
        throw;
    }
}

LoadState SdlAudioLayer::load_now(double from_seconds) {
    std::string refused = "load: no MP4 reader";
    // The table gives the fallback's formats to ffmpeg at once: the mixer has no
    // reader for most of them and would read all of such a file into memory to
    // find it is no tracker module.
    const bool for_mixer = !named_for(path_, FormatPlayer::fallback);
    if (for_mixer) {
        // The mixer decodes in the audio callback: it reads the file through
        // memory that a worker keeps filled, never from the disk there. It
        // opens the file on this thread, reading its head and tail: from
        // memory, once they are in. A disk that answers at once is waited
        // for, so a file the mixer refuses is known at once; a slow one
        // never holds the frame, and the mixer opens the file frames later.
        if (!read_ahead_) read_ahead_ = ReadAhead::open(path_);
        opening_ = read_ahead_ && !read_ahead_->wait_opened(OPEN_PATIENCE, SLOW_READ);
        if (opening_) return LoadState::starting;  // poll() goes on, the calls kept meanwhile
    }
    if (for_mixer && !is_mp4_container(path_, read_ahead_.get())) {
        SDL_RWops* const source = read_ahead_ ? read_ahead_->reader() : nullptr;
        music_.reset(source ? Mix_LoadMUSType_RW(source, music_type_for(path_), 1) : Mix_LoadMUS(path_.c_str()));
        if (music_) {
            music_seekable_ = read_by_table_reader(Mix_GetMusicType(music_.get()));
            const double length = Mix_MusicDuration(music_.get());
            if (length > 0) duration_ = length;
            if (length > 0 && read_ahead_) read_ahead_->set_length(length);
            if (music_seekable_) start_at_ = from_seconds;
            Mix_VolumeMusic(volume_);
            return LoadState::sounding;
        }
        refused = std::string("load: ") + Mix_GetError();
        // The mixer has its own reader for these: a file of one of them that it
        // refuses is damaged, and asking ffmpeg would only add the time ffmpeg
        // takes to fail to the silence before the next track.
        if (named_for(path_, FormatPlayer::mixer)) throw AudioError(refused);
    }
    read_ahead_.reset();  // ffmpeg reads the file itself
    if (!device_.takes_s16()) throw AudioError(refused);
    stream_path_ = path_;
    if (!start_stream(from_seconds)) {
        stream_path_.clear();
        throw AudioError(refused);
    }
    start_at_ = from_seconds;
    // Whether ffmpeg can decode the file shows in poll(), frames later.
    return LoadState::starting;
}

void SdlAudioLayer::play() {
    if (path_.empty()) throw AudioError("play: nothing loaded");
    paused_ = false;
    if (kept()) {
        away().started = true;
        away().paused = false;
        return;
    }
    device_.run(false);  // no callback between the start and the hold
    start_sound();
    follow_read_ahead();
    device_.run(true);
}

void SdlAudioLayer::start_sound() {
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
    music_started_ = static_cast<bool>(music_);
    sound_from_ = start_at_;
    start_at_ = 0.0;
}

void SdlAudioLayer::pause() {
    paused_ = true;
    if (kept()) {
        away().paused = true;
        return;
    }
    Mix_PauseMusic();
    if (stream_) stream_->set_paused(true);
    device_.run(false);
}

void SdlAudioLayer::resume() {
    paused_ = false;
    if (kept()) {
        away().paused = false;
        return;
    }
    if (!disk_hold_) {  // else once the read-ahead has refilled
        Mix_ResumeMusic();
        follow_read_ahead();
    }
    if (stream_) stream_->set_paused(false);
    device_.run(true);
}

void SdlAudioLayer::halt() {
    paused_ = false;
    music_started_ = false;
    start_at_ = 0.0;
    if (kept()) {
        away() = Away{};
        return;
    }
    // A load often comes next: the device rests only once poll() finds it idle.
    device_.run(true);
    Mix_HaltMusic();
    disk_hold_ = false;
    drop_stream();  // a later play starts a new decoder from the beginning
}

bool SdlAudioLayer::can_seek() const noexcept {
    if (kept()) return !path_.empty();
    return music_ ? music_seekable_ : !stream_path_.empty();
}

LoadState SdlAudioLayer::seek(double seconds) {
    if (!can_seek()) throw AudioError("seek: this content can't be moved within");
    seconds = std::max(0.0, seconds);
    if (kept()) {
        away().position = seconds;
        return LoadState::starting;
    }
    if (music_) {
        // Paused music still counts as playing here; music not started yet
        // has no position to move, so its play starts there instead.
        if (Mix_PlayingMusic() == 0) {
            start_at_ = seconds;
            return LoadState::sounding;
        }
        // Parked meanwhile: a callback between the move and the hold would
        // read where the read-ahead has nothing yet.
        const bool was_running = device_.running();
        device_.run(false);
        const bool moved = Mix_SetMusicPosition(seconds) == 0;
        if (moved) {  // where the reader landed: a WAV's lands on the whole second before
            sound_from_ = std::max(0.0, std::min(seconds, Mix_GetMusicPosition(music_.get())));
            follow_read_ahead();
        }
        device_.run(was_running);
        if (!moved) fail("seek");
        return LoadState::sounding;
    }
    // The fallback's decoder starts again at the position, as a load starts
    // it: nothing waits for its first PCM, which poll() picks up.
    const bool hooked = stream_hooked_;
    const bool held = stream_ && stream_->paused();
    drop_stream();
    if (!start_stream(seconds)) {
        lose_content();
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

double SdlAudioLayer::heard(double mixed) const {
    // What plays lags behind what the mixer took by what the server holds;
    // once paused, all of that has been heard.
    if (paused_ || disk_hold_) return mixed;
    return std::max(sound_from_, mixed - device_.output_latency());
}

std::optional<double> SdlAudioLayer::position() const noexcept {
    if (path_.empty()) return std::nullopt;
    if (kept()) return away_ ? away_->position : 0.0;
    if (stream_) return stream_hooked_ ? heard(stream_->position()) : stream_->position();
    if (!stream_path_.empty()) return start_at_;
    if (!music_) return std::nullopt;
    if (Mix_PlayingMusic() == 0) return music_started_ ? std::nullopt : std::optional<double>(start_at_);
    const double mixed = Mix_GetMusicPosition(music_.get());
    if (mixed < 0) return std::nullopt;  // a format the library can't place
    return heard(mixed);
}

void SdlAudioLayer::go_away() {
    Away kept;
    kept.position = position().value_or(0.0);
    kept.started = busy();
    kept.paused = paused_;
    // Every stream on the device goes before the device does.
    Mix_HaltMusic();
    disk_hold_ = false;
    opening_ = false;
    drop_stream();
    music_.reset();
    read_ahead_.reset();
    stream_path_.clear();
    music_seekable_ = false;
    music_started_ = false;
    start_at_ = 0.0;
    device_.reopen();
    away_ = kept;
}

LoadState SdlAudioLayer::come_back() {
    const Away kept = away_.value_or(Away{});
    away_.reset();
    if (path_.empty()) return LoadState::none;
    try {
        const LoadState state = load_now(kept.position);
        if (opening_) {
            away_ = kept;  // until the read-ahead has the file's head and tail
            return state;
        }
        if (kept.started) {
            // The device is still parked here, so a paused track makes no
            // sound between its start and its pause.
            start_sound();
            follow_read_ahead();
            if (kept.paused)
                pause();
            else
                device_.run(true);
        }
        return state;
    } catch (const AudioError&) {
        lose_content();  // the file can't be played any more
        return LoadState::failed;
    }
}

void SdlAudioLayer::lose_content() {
    // Reported as failed by poll() until the next load.
    drop_stream();
    music_.reset();
    read_ahead_.reset();
    opening_ = false;
    stream_path_.clear();
    path_.clear();
    duration_.reset();
    stream_failed_ = true;
}

LoadState SdlAudioLayer::poll() {
    if (!device_.ready()) {
        if (device_.adopt()) return come_back();
        if (stream_failed_) return LoadState::failed;
        return path_.empty() ? LoadState::none : LoadState::starting;
    }
    if (device_.gone()) {
        go_away();
        return path_.empty() ? LoadState::none : LoadState::starting;
    }
    if (opening_) {
        if (read_ahead_->opened()) return come_back();
        device_.run(false);
        return LoadState::starting;
    }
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
                lose_content();
                state = LoadState::failed;
                break;
        }
    }
    follow_read_ahead();
    device_.run(sounding());
    return state;
}

void SdlAudioLayer::follow_read_ahead() {
    // The callback decodes from what the read-ahead holds: the music waits,
    // paused with its clock, while too little is there (a slow disk, a jump
    // out of what was read), and goes on once it has refilled.
    if (!read_ahead_ || !music_) return;
    if (disk_hold_) {
        if (!read_ahead_->refilled()) return;
        disk_hold_ = false;
        if (!paused_) Mix_ResumeMusic();
    } else if (read_ahead_->starving() && Mix_PausedMusic() == 0 && Mix_PlayingMusic() != 0) {
        Mix_PauseMusic();
        disk_hold_ = true;
    }
}

void SdlAudioLayer::set_volume(double fraction) {
    // The hooked stream mixes on the same 0..128 scale as the music volume.
    volume_ = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * MIX_MAX_VOLUME));
    if (!device_.ready()) return;  // applied when the content comes back
    Mix_VolumeMusic(volume_);
    if (stream_) stream_->set_volume(volume_);
}

bool SdlAudioLayer::busy() {
    if (kept()) return !path_.empty() && away_ && away_->started;
    // A stream counts from its play on, also while its decoder starts up;
    // one that ends before any sound has not played but failed, which
    // poll() is about to say.
    if (!stream_path_.empty())
        return stream_hooked_ && stream_ && (!stream_->finished() || stream_->start_pending());
    return Mix_PlayingMusic() != 0;  // paused music counts as playing
}

void SdlAudioLayer::close() {
    if (device_.ready()) {
        drop_stream();
        Mix_HaltMusic();
        music_.reset();
    }
    read_ahead_.reset();
    opening_ = false;
    disk_hold_ = false;
    stream_failed_ = false;
    stream_path_.clear();
    path_.clear();
    music_seekable_ = false;
    music_started_ = false;
    start_at_ = 0.0;
    duration_.reset();
    away_.reset();
    device_.close();
}
