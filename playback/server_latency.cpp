#include "playback/server_latency.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "system/crash_rescue.h"
#include "system/interrupts.h"

namespace {
using std::chrono::steady_clock;

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextEnd {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};

// Runs the loop until `done` holds, the context fails or the deadline
// passes; whether `done` held.
template <typename Done>
bool run_until(pa_mainloop* loop, pa_context* context, steady_clock::time_point deadline, Done done) {
    while (!done()) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return false;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return false;
        if (pa_mainloop_prepare(loop, static_cast<int>(std::min<long long>(left.count(), 1'000'000))) < 0 ||
            pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
            return false;
    }
    return true;
}
}  // namespace

struct ServerLatency::Handles {
    std::unique_ptr<pa_mainloop, MainloopFree> loop;
    std::unique_ptr<pa_context, ContextEnd> context;  // before the loop goes
    std::string own_pid = std::to_string(::getpid());
};

ServerLatency::ServerLatency(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
ServerLatency::~ServerLatency() = default;

std::unique_ptr<ServerLatency> ServerLatency::connect(std::chrono::milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    auto h = std::make_unique<Handles>();
    h->loop.reset(pa_mainloop_new());
    if (!h->loop) return nullptr;
    h->context.reset(pa_context_new(pa_mainloop_get_api(h->loop.get()), "Orvane"));
    if (!h->context) return nullptr;
    if (pa_context_connect(h->context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    pa_context* context = h->context.get();
    if (!run_until(h->loop.get(), context, deadline,
                   [context] { return pa_context_get_state(context) == PA_CONTEXT_READY; }))
        return nullptr;
    return std::unique_ptr<ServerLatency>(new ServerLatency(std::move(h)));
}

bool ServerLatency::connected() const {
    return pa_context_get_state(handles_->context.get()) == PA_CONTEXT_READY;
}

namespace {
struct Query {
    const std::string* own_pid;
    bool done = false;
    bool failed = false;
    std::uint32_t index = 0;
    std::optional<double> delay;
};

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto& q = *static_cast<Query*>(userdata);
    if (eol != 0) {
        q.failed = eol < 0;
        q.done = true;
        return;
    }
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid || *q.own_pid != pid) return;
    // Should a stream of ours linger beside a new one, the newest is the one that plays.
    if (q.delay && info->index < q.index) return;
    q.index = info->index;
    q.delay = static_cast<double>(info->buffer_usec + info->sink_usec) / 1e6;
}
}  // namespace

std::optional<double> ServerLatency::stream_delay(std::chrono::milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    pa_context* context = handles_->context.get();
    if (!connected()) return std::nullopt;
    Query q;
    q.own_pid = &handles_->own_pid;
    pa_operation* op = pa_context_get_sink_input_info_list(context, on_sink_input, &q);
    if (!op) return std::nullopt;
    const bool answered = run_until(handles_->loop.get(), context, deadline, [&q] { return q.done; });
    if (!answered) pa_operation_cancel(op);  // its answer, should it come, goes nowhere
    pa_operation_unref(op);
    if (!answered || q.failed) return std::nullopt;
    return q.delay;
}

namespace {
struct DefaultsQuery {
    bool done = false;
    bool named = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto& q = *static_cast<DefaultsQuery*>(userdata);
    q.named = info && info->default_sink_name && info->default_source_name;
    q.done = true;
}
}  // namespace

std::optional<bool> ServerLatency::has_defaults(std::chrono::milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    pa_context* context = handles_->context.get();
    if (!connected()) return std::nullopt;
    DefaultsQuery q;
    pa_operation* op = pa_context_get_server_info(context, on_server_info, &q);
    if (!op) return std::nullopt;
    const bool answered = run_until(handles_->loop.get(), context, deadline, [&q] { return q.done; });
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!answered) return std::nullopt;
    return q.named;
}

double asked_latency_seconds(const char* pulse_latency_msec, double otherwise) {
    constexpr unsigned long MOST_MS = 10'000;
    if (!pulse_latency_msec || *pulse_latency_msec == '\0') return otherwise;
    unsigned long ms = 0;
    for (const char* c = pulse_latency_msec; *c; ++c) {
        if (*c < '0' || *c > '9') return otherwise;
        ms = std::min(ms * 10 + static_cast<unsigned long>(*c - '0'), std::numeric_limits<unsigned long>::max() / 20);
    }
    if (ms == 0) return otherwise;
    return static_cast<double>(std::min(ms, MOST_MS)) / 1000.0;
}

// ---- The watch ---------------------------------------------------------

namespace {
constexpr auto READ_PERIOD = std::chrono::seconds(1);
// A stream that has just begun to play again is still filling its buffer.
constexpr auto SETTLED_AFTER = std::chrono::milliseconds(300);
constexpr auto CONNECT_TIMEOUT = std::chrono::milliseconds(500);
constexpr auto QUERY_TIMEOUT = std::chrono::milliseconds(250);
constexpr std::size_t AVERAGED = 5;
constexpr double PLAUSIBLE_EXCESS = 0.4;  // seconds beyond what was asked
}  // namespace

struct StreamDelayWatch::State {
    std::atomic<double> seconds{0.0};
    double asked = 0.0;        // set before the thread starts
    double half_refill = 0.0;  // likewise
    std::atomic<int> readings{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool playing = false;  // under the mutex
    steady_clock::time_point playing_since{};
};

namespace {
void watch(const std::shared_ptr<StreamDelayWatch::State>& shared) {
    const AlternateSignalStack signal_stack;
    StreamDelayWatch::State& s = *shared;
    std::unique_ptr<ServerLatency> server;
    std::array<double, AVERAGED> recent{};
    std::size_t count = 0;
    steady_clock::time_point last_read{};
    for (;;) {
        {
            // Asleep while the stream is parked; once it plays, the first
            // reading as soon as its buffer has filled, then one a period.
            std::unique_lock lock(s.mutex);
            const auto due = [&] { return std::max(s.playing_since + SETTLED_AFTER, last_read + READ_PERIOD); };
            s.wake.wait(lock, [&] { return s.stop.load() || s.playing; });
            if (s.stop.load()) return;
            s.wake.wait_until(lock, due(), [&] { return s.stop.load() || !s.playing; });
            if (s.stop.load()) return;
            if (!s.playing || steady_clock::now() < due()) continue;
        }
        last_read = steady_clock::now();
        if (!server || !server->connected()) server = ServerLatency::connect(CONNECT_TIMEOUT);
        if (!server) continue;
        const std::optional<double> delay = server->stream_delay(QUERY_TIMEOUT);
        // A sink just woken from suspend reports a delay far beyond anything
        // the stream can hold for a second or two; a real one (a Bluetooth
        // sink's own) stays within a few tenths of what was asked. PipeWire's
        // pulse server reports none at all (0): the asked figure stands there.
        if (!delay || *delay <= 0.0 || *delay > s.asked + PLAUSIBLE_EXCESS) continue;
        {
            const std::lock_guard lock(s.mutex);
            if (!s.playing) continue;  // parked while asked: the reading may have caught the buffer draining
        }
        recent[count % AVERAGED] = *delay;
        ++count;
        // The median: one reading caught just before or after a refill, or
        // a server's hiccup, does not move the figure.
        const std::size_t n = std::min(count, AVERAGED);
        std::array<double, AVERAGED> sorted = recent;
        std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n));
        const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
        s.seconds.store(median + s.half_refill);
        s.readings.fetch_add(1);
    }
}
}  // namespace

StreamDelayWatch::StreamDelayWatch(double fallback, double refill) : state_(std::make_shared<State>()) {
    state_->seconds.store(fallback);
    state_->asked = fallback;
    state_->half_refill = std::max(0.0, refill) / 2.0;
    try {
        const HandledSignalsBlocked signals_blocked;  // they are the main loop's
        std::thread(watch, state_).detach();
    } catch (const std::system_error&) {
        // No thread: the figure stays the fallback.
    }
}

StreamDelayWatch::~StreamDelayWatch() {
    state_->stop.store(true);
    {
        const std::lock_guard lock(state_->mutex);
    }
    state_->wake.notify_all();
}

void StreamDelayWatch::set_playing(bool playing) {
    const std::lock_guard lock(state_->mutex);
    if (playing == state_->playing) return;
    if (playing) state_->playing_since = steady_clock::now();
    state_->playing = playing;
    state_->wake.notify_all();
}

double StreamDelayWatch::seconds() const { return state_->seconds.load(); }

int StreamDelayWatch::readings() const { return state_->readings.load(); }
