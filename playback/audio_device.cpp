#include "playback/audio_device.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "playback/decoded_stream.h"
#include "system/crash_rescue.h"
#include "system/interrupts.h"
#include "system/unique_fd.h"
#include "system/unix_socket.h"

namespace {
using std::chrono::steady_clock;

// How long the last close waits for the background before leaving it.
constexpr auto CLOSE_PATIENCE = std::chrono::milliseconds(300);
// How long a close of the device may take before its server connections are
// cut: SDL's thread waits in the server's main loop for the server to ask
// for sound, which a stalled server or a restarting session manager never
// does, and the close waits for that thread.
constexpr auto CLOSE_DEADLINE = std::chrono::seconds(2);
// The same for a device found gone: a close that goes through takes about a
// tenth of a second, and one that has not by now waits on a stream the
// server no longer asks for sound (its sink removed, a session manager
// restarting), while the sound is away.
constexpr auto LOST_CLOSE_DEADLINE = std::chrono::milliseconds(300);
// How long a stir of the socket's folder keeps the knocks KNOCK_PERIOD apart.
constexpr auto STIRRED_KNOCKING = std::chrono::seconds(3);
// How long the server may take to say whether it has a sink, each way.
constexpr auto SINK_QUERY_TIMEOUT = std::chrono::milliseconds(500);

// What the sound server is asked to hold ahead of what it plays. Its own
// default of about 35 ms leaves a busy machine gaps in the sound; 100 ms is
// what other players ask for, and pause, seeks and volume still act within
// it. A user's own setting stands.
constexpr const char* SERVER_LATENCY_MS = "100";
// The timeline holds about 6 s: a figure beyond this is no delay but junk.
constexpr double MOST_LATENCY_SECONDS = 2.0;

// SDL2_mixer 2.6 does not tell which device it opened, but it leaves it
// running: the one that goes from stopped to playing across the open is ours.
constexpr SDL_AudioDeviceID MAX_PROBED_ID = 32;

// The folder of the server's socket, watched so that a server coming back
// wakes the device's thread at once, and the stop of the player too; with
// neither, the thread sleeps.
class SocketWatch {
public:
    SocketWatch(const std::string& socket, int stop_event) : stop_event_(stop_event) {
        const std::size_t slash = socket.rfind('/');
        if (slash == std::string::npos) return;
        const std::string folder = slash == 0 ? "/" : socket.substr(0, slash);
        fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (fd_ && ::inotify_add_watch(fd_.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0)
            fd_.reset();
    }
    bool watching() const { return static_cast<bool>(fd_); }
    // Sleeps until the folder changes, the player stops, or `most` has
    // passed; true when the folder changed.
    bool wait(std::chrono::milliseconds most) const {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_event_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(most.count())) <= 0 || !(fds[0].revents & POLLIN)) return false;
        alignas(inotify_event) char events[4096];
        while (::read(fd_.get(), events, sizeof events) > 0) {
        }
        return true;
    }

private:
    UniqueFd fd_;
    int stop_event_;
};
}  // namespace

struct AudioDevice::Shared {
    PcmFormat wanted;
    // Set before the first background starts, read by it and its followers.
    std::optional<std::string> user_driver;  // SDL_AUDIODRIVER, where the user set it
    std::optional<std::string> socket;       // the sound server's, where it can be told
    std::atomic<bool> stop{false};
    std::atomic<bool> want_open{false};  // the background opens once it has closed
    std::atomic<bool> tried{false};      // the first try is over
    std::atomic<bool> finished{false};   // the background is done: opened, or stopped
    std::mutex mutex;
    std::condition_variable wake;
    UniqueFd stop_event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // written once `stop` is set
    // Written by the background before `finished`, read after it.
    bool opened = false;
    SDL_AudioDeviceID id = 0;
    PcmFormat format;
    std::string first_driver;  // the background's only
    bool restful = true;       // see DeviceSight
    bool socket_confirmed = false;  // the background's: `socket` answered while a device opened on it
    // What is heard lags behind the mixer by this much. The device's thread
    // may refine it while the device plays.
    std::atomic<double> latency{0.0};
    bool on_pulse = false;  // the server can be asked for its own figure

    // The audio thread's, from the post-mix hook.
    std::atomic<SDL_AudioDeviceID> hooked_id{0};
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<const DecodedStream*> stream{nullptr};
    std::atomic<std::int64_t> lost_at_ns{0};  // the first mix into a lost device
    MixTimeline timeline;
};

namespace {
// After every mix, on the audio thread with the mixer's lock held, so the
// mixer's own calls here wait for nothing.
void post_mix(void* data, Uint8*, int) {
    auto& s = *static_cast<AudioDevice::Shared*>(data);
    s.callbacks.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now = steady_ns();
    const SDL_AudioDeviceID id = s.hooked_id.load(std::memory_order_relaxed);
    if (id != 0 && SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_STOPPED) {
        // SDL mixes on into a buffer of its own for a lost device: none of
        // that reaches the server.
        std::int64_t none = 0;
        s.lost_at_ns.compare_exchange_strong(none, now, std::memory_order_release);
        return;
    }
    if (const DecodedStream* stream = s.stream.load(std::memory_order_acquire))
        s.timeline.record({now, stream->position(), s.timeline.epoch()});
}

bool try_open(AudioDevice::Shared& s) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    bool was_stopped[MAX_PROBED_ID + 1] = {};
    for (SDL_AudioDeviceID id = 1; id <= MAX_PROBED_ID; ++id)
        was_stopped[id] = SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_STOPPED;
    // No change of rate or channels allowed: SDL converts to whatever the
    // hardware takes, so the decoders' sound is always the mixer's.
    if (Mix_OpenAudioDevice(s.wanted.frequency, AUDIO_S16SYS, s.wanted.channels, s.wanted.buffer_size, nullptr, 0) !=
        0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    int frequency = 0;
    Uint16 sample_format = 0;
    int channels = 0;
    s.format = s.wanted;
    // SDL converts the mixer's S16 to whatever the hardware takes; the rate
    // and the channels may differ from those asked for.
    if (Mix_QuerySpec(&frequency, &sample_format, &channels) != 0) {
        s.format.frequency = frequency;
        s.format.channels = channels;
    }
    s.id = 0;
    for (SDL_AudioDeviceID id = 1; id <= MAX_PROBED_ID && s.id == 0; ++id)
        if (was_stopped[id] && SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_PLAYING) s.id = id;
    const char* driver = SDL_GetCurrentAudioDriver();
    if (s.first_driver.empty() && driver) {
        s.first_driver = driver;
        // Every later open takes this one: SDL would otherwise go down its
        // list to ALSA while the desktop's server is away. A user's choice
        // in the environment stands; an empty SDL_AUDIODRIVER is none, yet
        // a hint of plain priority gives way to any variable that is set.
        if (!s.user_driver) SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, driver, SDL_HINT_OVERRIDE);
    }
    // Only a socket seen answering beside an open device is watched: one
    // guessed wrong would hold the player back from a server elsewhere.
    if (s.socket && driver && std::strcmp(driver, "pulseaudio") == 0) s.socket_confirmed = socket_answers(*s.socket);
    const bool immediate = driver && (std::strcmp(driver, "disk") == 0 || std::strcmp(driver, "dummy") == 0);
    // What is heard lags behind what the mixer has taken by what the server
    // holds, as asked of it until it tells; the disk and dummy drivers take
    // the sound the moment it is mixed.
    s.on_pulse = driver && std::strcmp(driver, "pulseaudio") == 0;
    s.latency.store(immediate ? 0.0
                              : asked_latency_seconds(std::getenv("PULSE_LATENCY_MSEC"),
                                                      static_cast<double>(s.wanted.buffer_size) / s.wanted.frequency),
                    std::memory_order_relaxed);
    s.restful = !immediate;
    s.lost_at_ns.store(0, std::memory_order_relaxed);
    s.hooked_id.store(s.id, std::memory_order_relaxed);
    Mix_SetPostMix(post_mix, &s);
    return true;
}

// SDL's pulseaudio driver copies the server's default sink and source names
// as it starts, and a server left with no sink (its only card unplugged, a
// session manager's sink gone with it) names none: the copy faults. Such a
// server is waited for as one that is away, until a sink is back. Where no
// pulse server answers, SDL's driver gives up by itself.
bool server_has_sink(const std::string& driver) {
    if (!driver.empty() && driver != "pulseaudio") return true;
    const std::unique_ptr<ServerLatency> server = ServerLatency::connect(SINK_QUERY_TIMEOUT);
    return !server || server->has_defaults(SINK_QUERY_TIMEOUT).value_or(false);
}

void close_device() {
    Mix_SetPostMix(nullptr, nullptr);
    Mix_CloseAudio();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// close_device(), cutting the connections to the server at `socket` once
// it has taken `deadline`: SDL's thread then sees its connection end and
// the close returns. SDL_mixer has one device, so a stuck close would hold
// every open after it.
void close_device_within_deadline(const std::optional<std::string>& socket, std::chrono::milliseconds deadline) {
    if (!socket) {
        close_device();
        return;
    }
    std::mutex mutex;
    std::condition_variable done;
    bool closed = false;
    std::thread cutter([&] {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, deadline, [&] { return closed; })) cut_connections_to(*socket);
    });
    close_device();
    {
        const std::lock_guard lock(mutex);
        closed = true;
    }
    done.notify_all();
    cutter.join();
}

// Closes the device first where there is one, then, while an open is wanted,
// opens the default device, trying again until it opens or the player stops it.
void run_background(const std::shared_ptr<AudioDevice::Shared>& shared, bool close_first) {
    const AlternateSignalStack signal_stack;
    AudioDevice::Shared& s = *shared;
    // A device closed to open another is one found gone.
    if (close_first) close_device_within_deadline(s.socket, s.want_open.load() ? LOST_CLOSE_DEADLINE : CLOSE_DEADLINE);
    auto last_try = steady_clock::now() - std::chrono::hours(1);
    const auto wanted = [&] { return s.want_open.load() && !s.stop.load(); };
    std::optional<SocketWatch> socket_watch;
    // A server coming up makes its socket before it listens on it: once the
    // folder stirs, the socket is knocked on often for a while.
    auto stirred_until = steady_clock::time_point{};
    while (wanted()) {
        const std::string driver = driver_for_reopen(s.user_driver ? s.user_driver->c_str() : nullptr, s.first_driver);
        const bool watched = driver == "pulseaudio" && s.socket_confirmed;
        const auto now = steady_clock::now();
        const bool answers = watched && socket_answers(*s.socket);
        if (open_now({watched, answers, now - last_try})) {
            last_try = now;
            if (server_has_sink(driver) && try_open(s)) {
                s.opened = true;
                break;
            }
            s.tried.store(true);
        }
        if (watched && !socket_watch && s.stop_event) socket_watch.emplace(*s.socket, s.stop_event.get());
        if (socket_watch && socket_watch->watching() && !answers) {
            const auto most = now < stirred_until ? DeviceClock::duration(KNOCK_PERIOD) : DeviceClock::duration(WATCHED_KNOCK);
            if (socket_watch->wait(std::chrono::duration_cast<std::chrono::milliseconds>(most)))
                stirred_until = steady_clock::now() + STIRRED_KNOCKING;
            continue;
        }
        std::unique_lock lock(s.mutex);
        s.wake.wait_for(lock, answers ? DeviceClock::duration(ANSWERED_RETRY) : next_look(watched),
                        [&] { return s.stop.load(); });
    }
    if (s.opened && s.stop.load()) {  // too late: the player is closing
        close_device();
        s.opened = false;
    }
    s.tried.store(true);
    s.finished.store(true, std::memory_order_release);
}

const char* env_or_null(const char* name) { return std::getenv(name); }
}  // namespace

AudioDevice::AudioDevice() : shared_(std::make_shared<Shared>()) {}

void AudioDevice::open(const PcmFormat& format, std::chrono::milliseconds patience) {
    if (ready() || background_.joinable()) return;
    // The player handles its signals itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    setenv("PULSE_LATENCY_MSEC", SERVER_LATENCY_MS, 0);  // before any thread that reads the environment
    shared_->wanted = format;
    if (const char* driver = env_or_null("SDL_AUDIODRIVER"); driver && *driver) shared_->user_driver = driver;
    shared_->socket =
        pulse_socket(env_or_null("PULSE_SERVER"), env_or_null("PULSE_RUNTIME_PATH"), env_or_null("XDG_RUNTIME_DIR"));
    machine_.begin_open();
    start_background(false, true);
    const auto deadline = steady_clock::now() + patience;
    while (!shared_->tried.load() && !shared_->finished.load() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    adopt();
}

void AudioDevice::start_background(bool close_first, bool then_open) {
    shared_->stop = false;
    shared_->want_open = then_open;
    shared_->tried = false;
    shared_->finished = false;
    shared_->opened = false;
    const HandledSignalsBlocked signals_blocked;  // for it and the threads SDL starts from it
    background_ = std::thread(run_background, shared_, close_first);
}

bool AudioDevice::adopt() {
    if (ready()) return false;
    const DeviceState state = machine_.state();
    const bool wanted = state == DeviceState::opening || state == DeviceState::away;
    if (!background_.joinable()) {
        if (wanted) start_background(false, true);
        return false;
    }
    if (!shared_->finished.load(std::memory_order_acquire)) {
        if (state == DeviceState::opening && shared_->tried.load()) machine_.open_failed();
        return false;
    }
    background_.join();
    if (!shared_->opened) {
        // A close that ended just as a device was asked for again.
        if (wanted) start_background(false, true);
        return false;
    }
    take_results();
    return true;
}

void AudioDevice::take_results() {
    id_ = shared_->id;
    format_ = shared_->format;
    restful_ = shared_->restful;
    // The device refills the server's buffer a callback at a time.
    const double refill = format_.frequency > 0 ? static_cast<double>(format_.buffer_size) / format_.frequency : 0.0;
    latency_watch_ = shared_->on_pulse
                         ? std::make_unique<StreamDelayWatch>(shared_->latency.load(std::memory_order_relaxed), refill)
                         : nullptr;
    machine_.opened(shared_->callbacks.load(std::memory_order_relaxed), steady_clock::now());
    // Nothing to play until a stream starts. The lock is recursive, so our
    // own calls still go through.
    held_ = false;
    hold_lock();
}

void AudioDevice::park() {
    // SDL2's audio thread keeps waking for every buffer while its device is
    // merely paused. Holding the device's lock parks it on that lock instead,
    // so nothing runs for the audio while nothing plays; the stream stays at
    // its sample.
    if (!machine_.park(steady_clock::now())) return;
    if (latency_watch_) latency_watch_->set_playing(false);
    hold_lock();
}

void AudioDevice::unpark() {
    if (!machine_.unpark(shared_->callbacks.load(std::memory_order_relaxed), steady_clock::now())) return;
    if (latency_watch_) latency_watch_->set_playing(true);
    let_go_of_lock();
}

void AudioDevice::hold_lock() {
    if (id_ != 0 && !held_) {
        SDL_LockAudioDevice(id_);
        held_ = true;
    }
}

void AudioDevice::let_go_of_lock() {
    if (held_) {
        SDL_UnlockAudioDevice(id_);
        held_ = false;
    }
}

DeviceMove AudioDevice::look() {
    DeviceSight seen;
    // SDL marks a device it lost as stopped; ours is never stopped otherwise.
    seen.stopped = id_ != 0 && SDL_GetAudioDeviceStatus(id_) == SDL_AUDIO_STOPPED;
    seen.callbacks = shared_->callbacks.load(std::memory_order_relaxed);
    seen.now = steady_clock::now();
    seen.restful = restful_;
    return machine_.look(seen);
}

void AudioDevice::reopen() {
    if (!machine_.lose()) return;
    let_go_of_lock();
    latency_watch_.reset();  // the close waits for the audio thread, which must not be parked
    if (background_.joinable()) background_.join();  // finished, or it would not be ready
    start_background(true, true);
}

void AudioDevice::release() {
    if (!machine_.release()) return;
    let_go_of_lock();
    latency_watch_.reset();
    if (background_.joinable()) background_.join();
    start_background(true, false);
}

void AudioDevice::wake() {
    if (!machine_.begin_open() || !background_.joinable()) return;
    // The close may still be under way: the same thread opens after it. If
    // it is just ending, adopt() starts another.
    shared_->want_open.store(true);
}

bool AudioDevice::closed_within(std::chrono::milliseconds most) const {
    if (state() != DeviceState::idle || !background_.joinable()) return true;
    const auto deadline = steady_clock::now() + most;
    while (!shared_->finished.load(std::memory_order_acquire)) {
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

double AudioDevice::output_latency() const {
    const double seconds = latency_watch_ ? latency_watch_->seconds() : shared_->latency.load(std::memory_order_relaxed);
    return std::clamp(seconds, 0.0, MOST_LATENCY_SECONDS);
}

const MixTimeline& AudioDevice::timeline() const { return shared_->timeline; }

void AudioDevice::begin_epoch(double origin) { shared_->timeline.begin_epoch(origin, steady_ns()); }

void AudioDevice::follow_stream(const DecodedStream* stream) {
    shared_->stream.store(stream, std::memory_order_release);
}

std::int64_t AudioDevice::lost_at_ns() const {
    return ready() ? shared_->lost_at_ns.load(std::memory_order_acquire) : 0;
}

void AudioDevice::close() {
    if (ready()) {
        // On the background too: a server that has stalled holds the close
        // until it answers again.
        let_go_of_lock();  // closing waits for the audio thread, which must not be parked
        latency_watch_.reset();
        if (background_.joinable()) background_.join();  // finished, or it would not be ready
        start_background(true, false);
    }
    machine_.close();
    if (background_.joinable()) {
        shared_->stop.store(true);
        {
            const std::lock_guard lock(shared_->mutex);
        }
        shared_->wake.notify_all();
        if (shared_->stop_event) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(shared_->stop_event.get(), &one, sizeof one);
        }
        const auto deadline = steady_clock::now() + CLOSE_PATIENCE;
        while (!shared_->finished.load(std::memory_order_acquire) && steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!shared_->finished.load(std::memory_order_acquire)) {
            // Stuck on a server that no longer answers: SDL is the
            // background's now, so nothing of it is touched here again, and
            // the process's end takes the thread with it.
            background_.detach();
            return;
        }
        background_.join();
        if (shared_->opened) {
            // Opened just before the stop.
            close_device();
            shared_->opened = false;
        }
    }
}
