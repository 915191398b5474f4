#include "playback/sdl_audio.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace {
// A first device that is there opens in milliseconds; a server that takes
// longer is waited for in the background, as after a loss.
constexpr auto FIRST_OPEN_PATIENCE = std::chrono::milliseconds(1000);
// A file on a disk that answers opens and decodes its first frames in a
// millisecond or two; a file the decoder refuses is then known at the load,
// as a load's failure. A slower one is picked up by poll(), frames later.
constexpr auto LOAD_PATIENCE = std::chrono::milliseconds(0);
// A close of the output takes about a tenth of a second; one that waits on
// a stalled server is left to go on once the process does.
constexpr auto STOP_CLOSE_PATIENCE = std::chrono::milliseconds(500);
}  // namespace

SdlAudioLayer::SdlAudioLayer() = default;
SdlAudioLayer::~SdlAudioLayer() { close(); }

SdlAudioLayer::Kept& SdlAudioLayer::kept() {
    if (!kept_) kept_.emplace();
    return *kept_;
}

void SdlAudioLayer::open(const PcmFormat& format) {
    if (device_.ready()) return;
    device_.open(format, FIRST_OPEN_PATIENCE);
    if (!device_.ready()) kept();
}

void SdlAudioLayer::hook_stream() {
    stream_->begin();
    stream_->follow_with(next_stream_.get());
    device_.follow_stream(stream_.get());
    Mix_HookMusic(DecodedStream::mix_callback, stream_.get());
    stream_hooked_ = true;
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
    stream_.reset();  // a decoder stuck in a read ends by itself
}

void SdlAudioLayer::start_stream(double from_seconds) {
    stream_ = std::make_unique<DecodedStream>(path_, from_seconds, decoder_threads_);
    stream_->set_volume(volume_);
}

bool SdlAudioLayer::sounding() const { return stream_hooked_ && stream_ && !stream_->paused() && !stream_->finished(); }

void SdlAudioLayer::start_epoch(double origin) {
    device_.begin_epoch(origin);
    track_offset_ = 0.0;
    shown_ = -HUGE_VAL;  // a jump may go back
}

LoadState SdlAudioLayer::load(const std::string& path) {
    // The new content replaces what plays; after a halt there is nothing
    // left to stop, and the audio thread is already free of our lock.
    if (device_.ready() && (!device_.running() || stream_)) halt();
    drop_next();
    drop_stream();
    stream_failed_ = false;
    start_at_ = 0.0;
    paused_ = false;
    duration_.reset();
    path_ = path;
    if (!device_.ready()) {
        kept() = Kept{};
        resting_ = false;  // this content has not sounded yet
        device_.wake();
        return LoadState::starting;  // until a device is back
    }
    kept_.reset();
    start_stream(0.0);
    const auto deadline = std::chrono::steady_clock::now() + LOAD_PATIENCE;
    while (stream_->poll_start() == LoadState::starting && std::chrono::steady_clock::now() < deadline)
        SDL_Delay(1);
    switch (stream_->poll_start()) {
        case LoadState::failed:
            drop_stream();
            path_.clear();
            throw AudioError("load: not a file that holds sound");
        case LoadState::sounding:
            duration_ = stream_->duration();
            return LoadState::sounding;
        default:
            return LoadState::starting;  // poll() goes on
    }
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
    device_.unpark();
}

void SdlAudioLayer::start_sound() {
    unhook_stream();
    // Playing again starts from the first sample, so from a new decoder.
    if (!stream_ || !stream_->at_start()) {
        drop_stream();
        start_stream(start_at_);
    }
    hook_stream();
    start_epoch(start_at_);
    start_at_ = 0.0;
}

void SdlAudioLayer::pause() {
    paused_ = true;
    if (calls_kept()) {
        kept().paused = true;
        return;
    }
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
    if (stream_) stream_->set_paused(false);
    device_.unpark();
}

void SdlAudioLayer::halt() {
    paused_ = false;
    start_at_ = 0.0;
    if (calls_kept()) {
        kept() = Kept{};
        resting_ = false;
        return;
    }
    // A load often comes next: the device rests only once poll() finds it idle.
    device_.unpark();
    drop_next();
    drop_stream();  // a later play starts a new decoder from the beginning
}

LoadState SdlAudioLayer::seek(double seconds) {
    if (!can_seek()) throw AudioError("seek: nothing loaded");
    seconds = std::max(0.0, seconds);
    if (calls_kept()) {
        kept().position = seconds;
        device_.wake();
        return LoadState::starting;
    }
    // A new decoder from the position: the old one may be stuck in a read,
    // and nothing waits for it. Its first frames are picked up by poll().
    const bool hooked = stream_hooked_;
    const bool held = stream_ && stream_->paused();
    drop_stream();
    start_stream(seconds);
    if (!hooked) {
        start_at_ = seconds;
        return LoadState::starting;
    }
    hook_stream();
    stream_->set_paused(held);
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
    if (stream_) return stream_hooked_ ? std::max(0.0, heard_now() - track_offset_) : stream_->position();
    return start_at_;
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
    if (!path_.empty())
        kept.position = stream_ && stream_hooked_ ? std::max(0.0, heard(stopped) - track_offset_) : position().value_or(0.0);
    kept.sounded = stream_ && !stream_->start_pending();
    kept.started = busy();
    kept.paused = paused_;
    // The streams go before the device does.
    drop_next();
    drop_stream();
    start_at_ = 0.0;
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
    start_at_ = kept.position;
    if (!kept.started) {
        start_stream(kept.position);
        return LoadState::starting;
    }
    // The device is still parked here, so a paused track makes no sound
    // between its start and its pause.
    start_sound();
    if (kept.paused)
        pause();
    else
        device_.unpark();
    return LoadState::starting;
}

void SdlAudioLayer::lose_content() {
    // Reported as failed by poll() until the next load.
    drop_stream();
    path_.clear();
    duration_.reset();
    start_at_ = 0.0;
    stream_failed_ = true;
}

LoadState SdlAudioLayer::poll() {
    if (!device_.ready()) {
        if (device_.adopt()) return come_back();
        return kept_state();
    }
    switch (device_.look()) {
        case DeviceMove::go_away:
            go_away();
            return kept_state();
        case DeviceMove::release:
            // A track waiting for its decoder to open is no idle device.
            if (stream_ && stream_hooked_ && stream_->start_pending() && !paused_) break;
            let_device_go();
            return kept_state();
        case DeviceMove::stay:
            break;
    }
    LoadState state = stream_failed_ ? LoadState::failed : LoadState::none;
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
    if (state == LoadState::sounding) follow_seam();
    if (sounding())
        device_.unpark();
    else
        device_.park();
    return state;
}

void SdlAudioLayer::drop_next() {
    if (!next_stream_) return;
    if (stream_) stream_->follow_with(nullptr);
    // Hooked again under the audio lock: once that returns, no callback is
    // still going on into the queued stream.
    if (stream_hooked_) Mix_HookMusic(DecodedStream::mix_callback, stream_.get());
    next_stream_.reset();
}

void SdlAudioLayer::queue_next(const std::string& path) {
    drop_next();
    if (path.empty() || path_.empty() || !device_.ready()) return;
    next_stream_ = std::make_unique<DecodedStream>(path, 0.0, decoder_threads_);
    next_stream_->set_volume(volume_);
    if (stream_) stream_->follow_with(next_stream_.get());
}

NextState SdlAudioLayer::poll_next() {
    if (std::exchange(next_started_, false)) return NextState::started;
    if (!next_stream_) return NextState::none;
    switch (next_stream_->poll_start()) {
        case LoadState::failed:
            drop_next();
            return NextState::failed;
        case LoadState::sounding:
            return NextState::ready;
        default:
            return NextState::priming;
    }
}

void SdlAudioLayer::follow_seam() {
    if (!stream_ || !stream_hooked_ || !next_stream_) return;
    const std::optional<double> seam = stream_->seam();
    if (!seam || heard_now() < *seam) return;
    // With the audio thread held, so that nothing is mixed between the
    // count taken over and the hook's change.
    device_.park();
    next_stream_->take_over(*stream_);
    next_stream_->begin();
    device_.follow_stream(next_stream_.get());
    Mix_HookMusic(DecodedStream::mix_callback, next_stream_.get());
    stream_ = std::move(next_stream_);
    track_offset_ = *seam;
    path_ = stream_->path();
    duration_ = stream_->duration();
    next_started_ = true;
    device_.unpark();
}

void SdlAudioLayer::before_stop() {
    if (!device_.ready() || !device_.restful()) return;
    // Where the sound is now: what the server still holds is dropped with the stream.
    device_.park();
    let_device_go();
    device_.closed_within(STOP_CLOSE_PATIENCE);
}

void SdlAudioLayer::after_continue() {
    if (resting_ && kept_ && kept_->started && !kept_->paused) device_.wake();
}

void SdlAudioLayer::set_volume(double fraction) {
    // The hooked stream mixes on the mixer's 0..128 scale.
    volume_ = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * MIX_MAX_VOLUME));
    if (stream_) stream_->set_volume(volume_);
    if (next_stream_) next_stream_->set_volume(volume_);
}

bool SdlAudioLayer::busy() {
    if (calls_kept()) return !path_.empty() && kept_ && kept_->started;
    // A stream counts from its play on, also while its decoder starts up;
    // one that ends before any sound has not played but failed, which
    // poll() is about to say.
    return stream_hooked_ && stream_ && (!stream_->finished() || stream_->start_pending());
}

void SdlAudioLayer::close() {
    if (device_.ready()) {
        drop_next();
        drop_stream();
    }
    next_stream_.reset();
    stream_.reset();
    stream_failed_ = false;
    path_.clear();
    duration_.reset();
    kept_.reset();
    device_.close();
}
