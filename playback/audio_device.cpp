#include "playback/audio_device.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "playback/mixer_readers.h"
#include "system/crash_rescue.h"
#include "system/interrupts.h"

namespace {
using std::chrono::steady_clock;

constexpr auto RETRY_PERIOD = std::chrono::seconds(1);
// A device that takes no sound for this long, over at least this many
// frames (a stopped and continued player has missed none), is gone.
constexpr auto STALL_LIMIT = std::chrono::seconds(1);
constexpr int STALL_POLLS = 30;
// How long the last close waits for the background before leaving it.
constexpr auto CLOSE_PATIENCE = std::chrono::milliseconds(300);

// What the sound server is asked to hold ahead of what it plays. Its own
// default of about 35 ms leaves a busy machine gaps in the sound; 100 ms is
// what other players ask for, and pause, seeks and volume still act within
// it. A user's own setting stands.
constexpr const char* SERVER_LATENCY_MS = "100";

// SDL2_mixer 2.6 does not tell which device it opened, but it leaves it
// running: the one that goes from stopped to playing across the open is ours.
constexpr SDL_AudioDeviceID MAX_PROBED_ID = 32;

void count_callback(void* callbacks, Uint8*, int) {
    static_cast<std::atomic<std::uint64_t>*>(callbacks)->fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

struct AudioDevice::Shared {
    OutputFormat wanted;
    std::atomic<bool> stop{false};
    std::atomic<bool> tried{false};     // the first try is over
    std::atomic<bool> finished{false};  // the background is done: opened, or stopped
    std::mutex mutex;
    std::condition_variable wake;
    // Written by the background before `finished`, read after it.
    bool opened = false;
    SDL_AudioDeviceID id = 0;
    PcmFormat format;
    bool takes_s16 = true;
    double latency = 0.0;  // what was asked of the server, until it tells
    bool on_pulse = false;
    // Device callbacks, counted by the mixer's post-mix hook.
    std::atomic<std::uint64_t> callbacks{0};
};

namespace {
bool try_open(AudioDevice::Shared& s) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    bool was_stopped[MAX_PROBED_ID + 1] = {};
    for (SDL_AudioDeviceID id = 1; id <= MAX_PROBED_ID; ++id)
        was_stopped[id] = SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_STOPPED;
    if (Mix_OpenAudio(s.wanted.frequency, AUDIO_S16SYS, s.wanted.channels, s.wanted.buffer_size) != 0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    s.id = 0;
    for (SDL_AudioDeviceID id = 1; id <= MAX_PROBED_ID && s.id == 0; ++id)
        if (was_stopped[id] && SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_PLAYING) s.id = id;
    int frequency = 0;
    Uint16 sample_format = 0;
    int channels = 0;
    if (Mix_QuerySpec(&frequency, &sample_format, &channels) != 0) {
        s.format.frequency = frequency;
        s.format.channels = channels;
        s.takes_s16 = sample_format == AUDIO_S16SYS;
    }
    const char* driver = SDL_GetCurrentAudioDriver();
    const bool immediate = driver && (std::strcmp(driver, "disk") == 0 || std::strcmp(driver, "dummy") == 0);
    // What is heard lags behind what the mixer has taken by what the server
    // holds; the disk and dummy drivers take the sound the moment it is mixed.
    s.on_pulse = driver && std::strcmp(driver, "pulseaudio") == 0;
    s.latency = immediate ? 0.0
                          : asked_latency_seconds(std::getenv("PULSE_LATENCY_MSEC"),
                                                  static_cast<double>(s.wanted.buffer_size) / s.wanted.frequency);
    Mix_SetPostMix(count_callback, &s.callbacks);
    return true;
}

void close_device() {
    Mix_SetPostMix(nullptr, nullptr);
    Mix_CloseAudio();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// Closes the device first where there is one, then opens the default device,
// trying again every second until it opens or the player stops it.
void run_background(const std::shared_ptr<AudioDevice::Shared>& shared, bool close_first) {
    const AlternateSignalStack signal_stack;
    AudioDevice::Shared& s = *shared;
    if (close_first) close_device();  // waits for a stalled server
    while (!s.stop.load()) {
        if (try_open(s)) {
            s.opened = true;
            break;
        }
        s.tried.store(true);
        std::unique_lock lock(s.mutex);
        s.wake.wait_for(lock, RETRY_PERIOD, [&] { return s.stop.load(); });
    }
    if (s.opened && s.stop.load()) {  // too late: the player is closing
        close_device();
        s.opened = false;
    }
    s.tried.store(true);
    s.finished.store(true, std::memory_order_release);
}
}  // namespace

void AudioDevice::open(const OutputFormat& format, std::chrono::milliseconds patience) {
    if (ready_ || background_.joinable()) return;
    // The player handles its signals itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    setenv("PULSE_LATENCY_MSEC", SERVER_LATENCY_MS, 0);  // before any thread that reads the environment
    if (!mixer_started_) {
        // Decoders are loaded on demand; asking up front only makes later loads cheaper.
        Mix_Init(mixer_init_flags());
        mixer_started_ = true;
    }
    shared_ = std::make_shared<Shared>();
    shared_->wanted = format;
    start_background(false, true);
    const auto deadline = steady_clock::now() + patience;
    while (!shared_->tried.load() && !shared_->finished.load() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    adopt();
}

void AudioDevice::start_background(bool close_first, bool then_open) {
    shared_->stop = !then_open;
    shared_->tried = false;
    shared_->finished = false;
    shared_->opened = false;
    const HandledSignalsBlocked signals_blocked;  // for it and the threads SDL starts from it
    background_ = std::thread(run_background, shared_, close_first);
}

bool AudioDevice::adopt() {
    if (ready_ || !background_.joinable() || !shared_->finished.load(std::memory_order_acquire)) return false;
    background_.join();
    if (!shared_->opened) return false;
    take_results();
    return true;
}

void AudioDevice::take_results() {
    ready_ = true;
    held_ = false;
    id_ = shared_->id;
    format_ = shared_->format;
    takes_s16_ = shared_->takes_s16;
    output_latency_ = shared_->latency;
    latency_watch_ = shared_->on_pulse ? std::make_unique<StreamDelayWatch>(output_latency_) : nullptr;
    callbacks_seen_ = shared_->callbacks.load(std::memory_order_relaxed);
    quiet_polls_ = 0;
    quiet_since_ = steady_clock::now();
    moves_since_run_ = 0;
    run(false);  // nothing to play until a stream starts
}

void AudioDevice::run(bool running) {
    // SDL2's audio thread keeps waking for every buffer while its device is
    // merely paused. Holding the device's lock parks it on that lock instead,
    // so nothing runs for the audio while nothing plays; the stream stays at
    // its sample. The lock is recursive, so our own calls still go through.
    if (latency_watch_) latency_watch_->set_playing(ready_ && running);
    if (!ready_ || id_ == 0 || running != held_) return;
    if (running) {
        SDL_UnlockAudioDevice(id_);
        held_ = false;
        quiet_polls_ = 0;
        quiet_since_ = steady_clock::now();
        moves_since_run_ = 0;
    } else {
        SDL_LockAudioDevice(id_);
        held_ = true;
    }
}

bool AudioDevice::gone() {
    if (!ready_) return false;
    // SDL marks a device it lost as stopped; ours is never stopped otherwise.
    if (id_ != 0 && SDL_GetAudioDeviceStatus(id_) == SDL_AUDIO_STOPPED) return true;
    if (held_) return false;
    const std::uint64_t callbacks = shared_->callbacks.load(std::memory_order_relaxed);
    const auto now = steady_clock::now();
    if (callbacks != callbacks_seen_) {
        callbacks_seen_ = callbacks;
        ++moves_since_run_;
        quiet_polls_ = 0;
        quiet_since_ = now;
        return false;
    }
    ++quiet_polls_;
    return moves_since_run_ >= 2 && quiet_polls_ >= STALL_POLLS && now - quiet_since_ >= STALL_LIMIT;
}

void AudioDevice::reopen() {
    if (!ready_) return;
    run(true);  // the close takes the device's lock
    ready_ = false;
    latency_watch_.reset();
    start_background(true, true);
}

void AudioDevice::close() {
    if (ready_) {
        // On the background too: a server that has stalled holds the close
        // until it answers again.
        run(true);  // closing waits for the audio thread, which must not be parked
        ready_ = false;
        latency_watch_.reset();
        if (background_.joinable()) background_.join();  // finished, or it would not be ready
        start_background(true, false);
    }
    if (background_.joinable()) {
        shared_->stop.store(true);
        {
            const std::lock_guard lock(shared_->mutex);
        }
        shared_->wake.notify_all();
        const auto deadline = steady_clock::now() + CLOSE_PATIENCE;
        while (!shared_->finished.load(std::memory_order_acquire) && steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!shared_->finished.load(std::memory_order_acquire)) {
            // Stuck on a server that no longer answers: SDL is the
            // background's now, so nothing of it is touched here again, and
            // the process's end takes the thread with it.
            background_.detach();
            mixer_started_ = false;
            return;
        }
        background_.join();
        if (shared_->opened && !ready_) {
            // Opened just before the stop.
            close_device();
            shared_->opened = false;
        }
    }
    if (mixer_started_) {
        Mix_Quit();
        mixer_started_ = false;
    }
}
