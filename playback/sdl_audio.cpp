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
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "library/audio_formats.h"
#include "playback/mixer_readers.h"
#include "playback/read_ahead.h"
#include "system/interrupts.h"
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
    const UniqueFd fd = open_regular_file(path.c_str());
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
// A close of the output takes about a tenth of a second; one that waits on
// a stalled server is left to go on once the process does.
constexpr auto STOP_CLOSE_PATIENCE = std::chrono::milliseconds(500);
// A move within what is in memory takes well under a millisecond, and is
// waited for, so its sound comes back in the same frame; one that reads the
// disk is picked up frames later.
constexpr auto HANDOFF_PATIENCE = std::chrono::milliseconds(10);
}  // namespace

// The library's seek holds the mixer's lock while it reads, so the audio
// thread waits for it as for a parked device; nothing else of the mixer is
// called until it is done.
struct SdlAudioLayer::Move {
    struct Job {
        double target = 0.0;
        _Mix_Music* music = nullptr;
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        bool moved = false;
        double landed = 0.0;  // where the library says it is

        void run() {
            const bool ok = Mix_SetMusicPosition(target) == 0;
            const double at = ok ? Mix_GetMusicPosition(music) : 0.0;
            {
                const std::lock_guard lock(mutex);
                moved = ok;
                landed = at;
                done = true;
            }
            ended.notify_all();
        }
    };
    std::shared_ptr<Job> job;
    std::thread thread;
    bool replaced = false;  // a load or a halt came meanwhile: the track goes once the move is over
};

// The mixer reads a file's metadata as it opens it, which may reach past the
// head the read-ahead holds by then (a large cover): the open is made on a
// thread of its own, with the calls kept meanwhile. It takes no lock of the
// mixer's. A file let go before its open is done is freed once it is.
struct SdlAudioLayer::Opening {
    struct Job {
        SDL_RWops* source = nullptr;  // the job's, closed by the mixer
        Mix_MusicType type = MUS_NONE;
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        _Mix_Music* music = nullptr;
        std::string error;

        void run() {
            _Mix_Music* const opened = Mix_LoadMUSType_RW(source, type, 1);
            std::string why = opened ? "" : Mix_GetError();  // the error is the thread's own
            {
                const std::lock_guard lock(mutex);
                music = opened;
                error = std::move(why);
                done = true;
            }
            ended.notify_all();
        }
    };
    std::shared_ptr<Job> job;
    std::thread thread;

    bool done() const {
        const std::lock_guard lock(job->mutex);
        return job->done;
    }
    // Once done: the music, which is the caller's now, and why there is none.
    _Mix_Music* take(std::string& error) {
        if (thread.joinable()) thread.join();
        error = job->error;
        return std::exchange(job->music, nullptr);
    }
    // On the disk still: the job ends by itself, and the process's end takes what it made.
    void leave() {
        if (thread.joinable()) thread.detach();
    }
};

SdlAudioLayer::SdlAudioLayer() = default;
SdlAudioLayer::~SdlAudioLayer() { close(); }

bool SdlAudioLayer::calls_kept() const { return !device_.ready() || opening_ || moving_; }

SdlAudioLayer::Kept& SdlAudioLayer::kept() {
    if (!kept_) kept_.emplace();
    return *kept_;
}

void SdlAudioLayer::open(const PcmFormat& format) {
    if (device_.ready()) return;
    device_.open(format, FIRST_OPEN_PATIENCE);
    if (!device_.ready()) kept();
}

void SdlAudioLayer::unhook_stream() {
    if (stream_hooked_) {
        device_.follow_stream(nullptr);  // before the hook goes, so the post-mix hook never reads a stream gone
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

void SdlAudioLayer::forget_track() {
    stream_path_.clear();
    drop_open();
    music_.reset();
    read_ahead_.reset();
    disk_hold_ = false;
    opening_ = false;
    music_seekable_ = false;
    music_started_ = false;
    start_at_ = 0.0;
}

bool SdlAudioLayer::sounding() const {
    if (stream_hooked_) return stream_ && !stream_->paused() && !stream_->finished();
    return music_started_ && !paused_ && !disk_hold_ && !device_.music_ended();
}

bool SdlAudioLayer::start_stream(double from_seconds) {
    stream_ = FallbackStream::start(stream_path_, device_.format(), FIRST_PCM_TIMEOUT, from_seconds);
    if (!stream_) return false;
    stream_->set_volume(volume_);
    return true;
}

void SdlAudioLayer::start_epoch(double origin) {
    device_.begin_epoch(origin);
    shown_ = -HUGE_VAL;  // a jump may go back
}

LoadState SdlAudioLayer::load(const std::string& path) {
    // The new content replaces what plays; after a halt there is nothing
    // left to stop, and the audio thread is already free of our lock.
    if (device_.ready() && !moving_ && (!device_.running() || stream_ || music_started_)) halt();
    path_.clear();
    stream_failed_ = false;
    if (moving_)
        moving_->replaced = true;  // the mixer is the mover's until it is done
    else
        forget_track();
    paused_ = false;
    duration_.reset();
    if (device_.ready() && !moving_) kept_.reset();  // calls kept while a file opened are for that file
    // Opening a FIFO or a device would block the player, and neither holds a song.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw AudioError("load: not a regular file");
    path_ = path;
    if (!device_.ready() || moving_) {
        kept() = Kept{};
        resting_ = false;  // this content has not sounded yet
        device_.wake();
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
        // opens the file once its head and tail are in memory. A disk that
        // answers at once is waited for, so a file the mixer refuses is
        // known at once; a slow one never holds the frame, and the mixer
        // opens the file frames later.
        if (!read_ahead_) read_ahead_ = ReadAhead::open(path_);
        opening_ = read_ahead_ && !read_ahead_->wait_opened(OPEN_PATIENCE, SLOW_READ);
        if (opening_) return LoadState::starting;  // poll() goes on, the calls kept meanwhile
    }
    if (for_mixer && (open_job_ || !is_mp4_container(path_, read_ahead_.get()))) {
        // All of a small file is in memory by now: only a larger one's open
        // may read the disk.
        if (!open_job_ && read_ahead_ && !read_ahead_->whole_when_opened()) begin_open();
        opening_ = open_job_ && !open_job_->done();
        if (opening_) return LoadState::starting;
        std::string error;
        if (open_job_) {
            music_.reset(open_job_->take(error));
            open_job_.reset();
        } else {
            SDL_RWops* const source = read_ahead_ ? read_ahead_->reader() : nullptr;
            music_.reset(source ? Mix_LoadMUSType_RW(source, music_type_for(path_), 1) : Mix_LoadMUS(path_.c_str()));
            if (!music_) error = Mix_GetError();
        }
        if (music_) {
            music_seekable_ = read_by_table_reader(Mix_GetMusicType(music_.get()));
            const double length = Mix_MusicDuration(music_.get());
            if (length > 0) duration_ = length;
            if (length > 0 && read_ahead_) read_ahead_->set_length(length);
            if (music_seekable_) start_at_ = from_seconds;
            Mix_VolumeMusic(volume_);
            return LoadState::sounding;
        }
        refused = "load: " + error;
        // The mixer has its own reader for these: a file of one of them that it
        // refuses is damaged, and asking ffmpeg would only add the time ffmpeg
        // takes to fail to the silence before the next track.
        if (named_for(path_, FormatPlayer::mixer)) throw AudioError(refused);
    }
    read_ahead_.reset();  // ffmpeg reads the file itself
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
    if (calls_kept()) {
        kept().started = true;
        kept().paused = false;
        device_.wake();
        return;
    }
    device_.park();  // no callback between the start and the hold
    start_sound();
    follow_read_ahead();
    device_.unpark();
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
        device_.follow_stream(stream_.get());
        Mix_HookMusic(FallbackStream::mix_callback, stream_.get());
        stream_hooked_ = true;
    } else {
        // From its head, which is in memory; the move to a later start may
        // read where nothing is yet.
        if (!music_ || Mix_FadeInMusicPos(music_.get(), 0, 0, 0.0) != 0) fail("play");
        music_started_ = true;
        const double from = std::exchange(start_at_, 0.0);
        start_epoch(from);
        if (from > 0) begin_move(from);
        return;
    }
    music_started_ = false;
    start_epoch(start_at_);
    start_at_ = 0.0;
}

void SdlAudioLayer::pause() {
    paused_ = true;
    if (calls_kept()) {
        kept().paused = true;
        return;
    }
    Mix_PauseMusic();
    if (stream_) stream_->set_paused(true);
    device_.park();
}

void SdlAudioLayer::resume() {
    paused_ = false;
    if (calls_kept()) {
        kept().paused = false;
        if (kept().started) device_.wake();
        return;
    }
    if (!disk_hold_) {  // else once the read-ahead has refilled
        Mix_ResumeMusic();
        follow_read_ahead();
    }
    if (stream_) stream_->set_paused(false);
    device_.unpark();
}

void SdlAudioLayer::halt() {
    paused_ = false;
    music_started_ = false;
    start_at_ = 0.0;
    if (moving_) moving_->replaced = true;
    if (calls_kept()) {
        kept() = Kept{};
        resting_ = false;
        return;
    }
    // A load often comes next: the device rests only once poll() finds it idle.
    device_.unpark();
    Mix_HaltMusic();
    disk_hold_ = false;
    drop_stream();  // a later play starts a new decoder from the beginning
}

bool SdlAudioLayer::can_seek() const noexcept {
    if (calls_kept()) return !path_.empty();
    return music_ ? music_seekable_ : !stream_path_.empty();
}

LoadState SdlAudioLayer::seek(double seconds) {
    if (!can_seek()) throw AudioError("seek: this content can't be moved within");
    seconds = std::max(0.0, seconds);
    if (calls_kept()) {
        kept().position = seconds;
        device_.wake();
        return LoadState::starting;
    }
    if (music_) {
        // Paused music still counts as playing here; music not started yet
        // has no position to move, so its play starts there instead.
        if (Mix_PlayingMusic() == 0) {
            start_at_ = seconds;
            return LoadState::sounding;
        }
        begin_move(seconds);
        return moving_ ? LoadState::starting : LoadState::sounding;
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
    device_.follow_stream(stream_.get());
    Mix_HookMusic(FallbackStream::mix_callback, stream_.get());
    stream_hooked_ = true;
    start_epoch(seconds);
    return LoadState::starting;
}

double SdlAudioLayer::heard(std::int64_t at_ns) const {
    // What the mixer had reached the server's delay ago: after a pause the
    // sound runs on for that long and stops where the mixer stopped; after a
    // resume it stands for as long. Once the device's thread has found the
    // device lost, nothing mixed after that was heard.
    if (const std::int64_t lost = device_.lost_at_ns(); lost != 0) at_ns = std::min(at_ns, lost);
    return device_.timeline().heard(at_ns, device_.output_latency());
}

std::optional<double> SdlAudioLayer::position() const noexcept {
    if (path_.empty()) return std::nullopt;
    if (calls_kept()) return kept_ ? kept_->position : 0.0;
    if (stream_) return stream_hooked_ ? heard_now() : stream_->position();
    if (!stream_path_.empty()) return start_at_;
    if (!music_) return std::nullopt;
    if (!music_started_) return start_at_;
    if (device_.music_unplaced()) return std::nullopt;  // a format the library can't place
    return heard_now();
}

double SdlAudioLayer::heard_now() const {
    // The server's delay figure is refreshed as the sound plays, and a new
    // reading moves the lag by a few milliseconds either way: within one
    // stretch of sound, what is shown never goes back for it.
    const double now = heard(steady_ns());
    const std::uint32_t epoch = device_.timeline().epoch();
    if (epoch != shown_epoch_ || now > shown_) {
        shown_epoch_ = epoch;
        shown_ = now;
    }
    return shown_;
}

void SdlAudioLayer::keep_content() {
    Kept kept;
    // Where the sound stopped: at the loss the device's thread saw, or at
    // the last mix of one that stalled; what the mixer ran on into SDL's own
    // buffer since never reached the server.
    std::int64_t stopped = steady_ns();
    if (const std::int64_t lost = device_.lost_at_ns(); lost != 0)
        stopped = std::min(stopped, lost);
    else if (const std::int64_t last = device_.timeline().last_at_ns(); last != 0 && device_.running())
        stopped = std::min(stopped, last);
    const bool placed = (stream_ && stream_hooked_) || (music_ && music_started_ && !device_.music_unplaced());
    if (!path_.empty()) kept.position = placed ? heard(stopped) : position().value_or(0.0);
    kept.sounded = music_ || (stream_ && !stream_->start_pending());
    kept.started = busy();
    kept.paused = paused_;
    // Every stream on the device goes before the device does.
    Mix_HaltMusic();
    drop_stream();
    forget_track();
    kept_ = kept;
    resting_ = false;
}

void SdlAudioLayer::go_away() {
    keep_content();
    device_.reopen();
}

void SdlAudioLayer::let_device_go() {
    keep_content();
    resting_ = true;
    device_.release();
}

LoadState SdlAudioLayer::kept_state() const {
    if (stream_failed_) return LoadState::failed;
    if (path_.empty()) return LoadState::none;
    // A device let go is no sound gone: the content sounds as it did, only
    // a little later. One that went away is waited for.
    const bool resting = resting_ && device_.state() != DeviceState::away;
    return resting && kept_ && kept_->sounded ? LoadState::sounding : LoadState::starting;
}

LoadState SdlAudioLayer::come_back() {
    const Kept kept = kept_.value_or(Kept{});
    kept_.reset();
    resting_ = false;
    if (path_.empty()) return LoadState::none;
    try {
        const LoadState state = load_now(kept.position);
        if (opening_) {
            kept_ = kept;  // until the read-ahead has the file's head and tail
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
                device_.unpark();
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
    forget_track();
    path_.clear();
    duration_.reset();
    stream_failed_ = true;
}

LoadState SdlAudioLayer::poll() {
    if (!device_.ready()) {
        if (device_.adopt()) return come_back();
        return kept_state();
    }
    // A device lost meanwhile is seen once the mixer is ours again.
    if (moving_) return move_done() ? end_move() : LoadState::starting;
    if (!dropped_opens_.empty() && !open_job_) drop_open();
    switch (device_.look()) {
        case DeviceMove::go_away:
            go_away();
            return kept_state();
        case DeviceMove::release:
            // Held for the disk is not idle: the music goes on by itself
            // once the reads answer.
            if (disk_hold_) break;
            let_device_go();
            return kept_state();
        case DeviceMove::stay:
            break;
    }
    if (opening_) {
        if (read_ahead_->opened() && (!open_job_ || open_job_->done())) return come_back();
        device_.park();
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
    if (sounding())
        device_.unpark();
    else
        device_.park();
    return state;
}

void SdlAudioLayer::before_stop() {
    // While a file opens or the music moves, the mixer is another thread's.
    if (!device_.ready() || opening_ || moving_ || !device_.restful()) return;
    // Where the sound is now: what the server still holds is dropped with the stream.
    device_.park();
    let_device_go();
    device_.closed_within(STOP_CLOSE_PATIENCE);
}

void SdlAudioLayer::after_continue() {
    if (resting_ && kept_ && kept_->started && !kept_->paused) device_.wake();
}

void SdlAudioLayer::follow_read_ahead() {
    // The callback decodes from what the read-ahead holds: the music waits,
    // paused with its clock, while too little is there (a slow disk, a jump
    // out of what was read), and goes on once it has refilled. What the
    // mixer is doing is read from what the post-mix hook saw, not through
    // its lock.
    if (!read_ahead_ || !music_ || moving_) return;
    if (disk_hold_) {
        if (!read_ahead_->refilled()) return;
        disk_hold_ = false;
        if (!paused_) Mix_ResumeMusic();
    } else if (!paused_ && music_started_ && !device_.music_ended() && read_ahead_->starving()) {
        Mix_PauseMusic();
        disk_hold_ = true;
    }
}

void SdlAudioLayer::begin_open() {
    SDL_RWops* const source = read_ahead_ ? read_ahead_->reader() : nullptr;
    if (!source) return;
    auto job = std::make_shared<Opening::Job>();
    job->source = source;
    job->type = music_type_for(path_);
    open_job_ = std::make_unique<Opening>();
    open_job_->job = job;
    try {
        const HandledSignalsBlocked signals_blocked;
        open_job_->thread = std::thread([job] { job->run(); });
    } catch (const std::system_error&) {
        job->run();  // no thread to be had: the frame waits this once
    }
    // As for the read-ahead's first bytes: a disk that answers at once is
    // waited for, so a file the mixer refuses is known at once, as a load's
    // failure; a slow one never holds the frame.
    const auto deadline = std::chrono::steady_clock::now() + OPEN_PATIENCE;
    std::unique_lock lock(job->mutex);
    while (!job->done && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        if (read_ahead_->reading_for(SLOW_READ)) return;
        lock.lock();
        job->ended.wait_for(lock, std::chrono::milliseconds(1), [&] { return job->done; });
    }
}

void SdlAudioLayer::drop_open() {
    // Opens let go of earlier, done by now, are freed here, by the thread
    // that makes the mixer's other calls while the device is ready.
    std::erase_if(dropped_opens_, [&](std::unique_ptr<Opening>& o) {
        if (!device_.ready() || !o->done()) return false;
        std::string error;
        Mix_FreeMusic(o->take(error));
        return true;
    });
    if (open_job_) dropped_opens_.push_back(std::move(open_job_));
}

void SdlAudioLayer::begin_move(double seconds) {
    // Paused, with the device parked: nothing is mixed from where the music
    // was while the mover waits for the lock, nor from where it lands
    // before its epoch begins.
    device_.park();
    Mix_PauseMusic();
    disk_hold_ = false;
    kept_ = Kept{.started = true, .paused = paused_, .position = seconds, .sounded = true};
    auto job = std::make_shared<Move::Job>();
    job->target = seconds;
    job->music = music_.get();
    moving_ = std::make_unique<Move>();
    moving_->job = job;
    device_.lend_lock();
    try {
        const HandledSignalsBlocked signals_blocked;
        moving_->thread = std::thread([job] { job->run(); });
    } catch (const std::system_error&) {
        job->run();  // no thread to be had: the frame waits this once
    }
    std::unique_lock lock(job->mutex);
    if (job->ended.wait_for(lock, HANDOFF_PATIENCE, [&] { return job->done; })) {
        lock.unlock();
        end_move();
    }
}

bool SdlAudioLayer::move_done() const {
    const std::lock_guard lock(moving_->job->mutex);
    return moving_->job->done;
}

LoadState SdlAudioLayer::end_move() {
    const std::unique_ptr<Move> move = std::move(moving_);
    if (move->thread.joinable()) move->thread.join();
    device_.take_lock_back();
    const Kept after = kept_.value_or(Kept{});
    kept_.reset();
    if (move->replaced) {
        // The load or halt that came meanwhile lets go of the track now.
        Mix_HaltMusic();
        forget_track();
        kept_ = after;
        return come_back();
    }
    const Move::Job& job = *move->job;
    // Where the reader landed: a WAV's lands on the whole second before.
    if (job.moved) start_epoch(std::max(0.0, std::min(job.target, job.landed)));
    if (after.position != job.target) {  // sought again meanwhile
        begin_move(after.position);
        return moving_ ? LoadState::starting : LoadState::sounding;
    }
    Mix_VolumeMusic(volume_);
    if (!paused_) Mix_ResumeMusic();
    follow_read_ahead();
    if (sounding())
        device_.unpark();
    else
        device_.park();
    return LoadState::sounding;
}

void SdlAudioLayer::set_volume(double fraction) {
    // The hooked stream mixes on the same 0..128 scale as the music volume.
    volume_ = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * MIX_MAX_VOLUME));
    if (!device_.ready() || moving_) return;  // applied when the content comes back, or the move is done
    Mix_VolumeMusic(volume_);
    if (stream_) stream_->set_volume(volume_);
}

bool SdlAudioLayer::busy() {
    if (calls_kept()) return !path_.empty() && kept_ && kept_->started;
    // A stream counts from its play on, also while its decoder starts up;
    // one that ends before any sound has not played but failed, which
    // poll() is about to say.
    if (!stream_path_.empty())
        return stream_hooked_ && stream_ && (!stream_->finished() || stream_->start_pending());
    return music_started_ && !device_.music_ended();  // paused music counts as playing
}

void SdlAudioLayer::close() {
    bool stuck = false;
    if (moving_) {
        stuck = !move_done();
        if (stuck) {
            // On the disk still: the mover keeps the music and the mixer's
            // lock, the process's end takes both, and the device's close is
            // left to its thread.
            if (moving_->thread.joinable()) moving_->thread.detach();
            static_cast<void>(music_.release());
        } else {
            if (moving_->thread.joinable()) moving_->thread.join();
            device_.take_lock_back();
        }
        moving_.reset();
    }
    if (!stuck) drop_open();  // frees what is done: the mixer's lock is to be had
    if (open_job_) dropped_opens_.push_back(std::move(open_job_));
    for (const std::unique_ptr<Opening>& o : dropped_opens_) o->leave();
    dropped_opens_.clear();
    if (device_.ready() && !stuck) {
        drop_stream();
        Mix_HaltMusic();
    }
    forget_track();  // the music only where the mixer is ours: a stuck mover's was let go above
    stream_failed_ = false;
    path_.clear();
    duration_.reset();
    kept_.reset();
    device_.close();
}
