/*
 * Decides what should become of the output device, without touching it. Each move checks the
 * current state first and returns false, with nothing changed, when it does not apply. Looking at
 * an open device only updates the stall watch and returns advice; the state changes when the
 * caller then makes the matching move. The free functions keep no state and settle when to retry,
 * which socket to watch and which driver to use.
 */
#include "playback/device_state.h"

#include <string_view>

const char* state_name(DeviceState state) {
    switch (state) {
        case DeviceState::closed: return "closed";
        case DeviceState::opening: return "opening";
        case DeviceState::playing: return "playing";
        case DeviceState::parked: return "parked";
        case DeviceState::idle: return "idle";
        case DeviceState::away: return "away";
    }
    return "?";
}

bool DeviceMachine::begin_open() {
    if (state_ != DeviceState::closed && state_ != DeviceState::idle) return false;
    state_ = DeviceState::opening;
    return true;
}

bool DeviceMachine::opened(std::uint64_t callbacks, DeviceClock::time_point now) {
    // Taken from away as well, since a retry after a failed open or a loss succeeds without
    // passing through opening again. A result that arrives after close() is refused.
    if (state_ != DeviceState::opening && state_ != DeviceState::away) return false;
    state_ = DeviceState::parked;  // nothing to play until a stream starts
    parked_since_ = now;
    start_watch(callbacks, now);
    return true;
}

bool DeviceMachine::open_failed() {
    if (state_ != DeviceState::opening) return false;
    state_ = DeviceState::away;
    return true;
}

bool DeviceMachine::unpark(std::uint64_t callbacks, DeviceClock::time_point now) {
    if (state_ != DeviceState::parked) return false;
    state_ = DeviceState::playing;
    start_watch(callbacks, now);
    return true;
}

bool DeviceMachine::park(DeviceClock::time_point now) {
    if (state_ != DeviceState::playing) return false;
    state_ = DeviceState::parked;
    parked_since_ = now;
    return true;
}

bool DeviceMachine::lose() {
    if (!ready()) return false;
    state_ = DeviceState::away;
    return true;
}

bool DeviceMachine::release() {
    if (state_ != DeviceState::parked) return false;
    state_ = DeviceState::idle;
    return true;
}

// Restarts the stall count from the present callback total, so time spent parked, when callbacks
// stand still, is not held against a device that has just begun to run.
void DeviceMachine::start_watch(std::uint64_t callbacks, DeviceClock::time_point now) {
    callbacks_seen_ = callbacks;
    quiet_looks_ = 0;
    quiet_since_ = now;
    moves_since_run_ = 0;
}

DeviceMove DeviceMachine::look(const DeviceSight& seen) {
    if (!ready()) return DeviceMove::stay;
    if (seen.stopped) return DeviceMove::go_away;
    // Parked is settled before the callbacks are compared, because a parked device makes none and
    // would look stalled.
    if (state_ == DeviceState::parked)
        return seen.restful && seen.now - parked_since_ >= IDLE_AFTER ? DeviceMove::release : DeviceMove::stay;
    if (seen.callbacks != callbacks_seen_) {
        callbacks_seen_ = seen.callbacks;
        ++moves_since_run_;
        quiet_looks_ = 0;
        quiet_since_ = seen.now;
        return DeviceMove::stay;
    }
    ++quiet_looks_;
    // Both limits must be met: at 60 looks a second, 30 looks pass in half a second and the full
    // second decides; at 10 a second, the looks take three.
    const bool stalled =
        moves_since_run_ >= 2 && quiet_looks_ >= STALL_LOOKS && seen.now - quiet_since_ >= STALL_LIMIT;
    return stalled ? DeviceMove::go_away : DeviceMove::stay;
}

bool open_now(const RetrySight& seen) {
    // With 300 ms since the last try, only a server that answers is opened; the other two cases
    // still wait.
    if (!seen.watched) return seen.since_try >= UNWATCHED_RETRY;
    if (seen.answers) return seen.since_try >= ANSWERED_RETRY;
    return seen.since_try >= WATCHED_BACKSTOP;
}

DeviceClock::duration next_look(bool watched) {
    return watched ? DeviceClock::duration(KNOCK_PERIOD) : DeviceClock::duration(UNWATCHED_RETRY);
}

namespace {
bool set(const char* value) { return value && *value; }
}  // namespace

std::optional<std::string> pulse_socket(const char* pulse_server, const char* pulse_runtime_path,
                                        const char* xdg_runtime_dir) {
    // Once this variable is set it alone decides: a value that names no socket gives nothing
    // rather than falling through to the runtime folders.
    if (set(pulse_server)) {
        // A list of servers, tried in order: the first is the one that counts
        // while it is there. "unix:/path" or a bare absolute path is a socket;
        // anything else (tcp:, a host name) is not ours to watch.
        std::string_view first(pulse_server);
        const std::size_t from = first.find_first_not_of(' ');
        if (from == std::string_view::npos) return std::nullopt;
        first = first.substr(from);
        // For example, "{ab}unix:/run/a tcp:b" is cut to "{ab}unix:/run/a", then loses the braces
        // and the prefix, leaving "/run/a".
        first = first.substr(0, first.find(' '));
        // "{machine-id}unix:..." names the machine it is meant for.
        if (!first.empty() && first.front() == '{') {
            const std::size_t close = first.find('}');
            if (close == std::string_view::npos) return std::nullopt;
            first.remove_prefix(close + 1);
        }
        if (first.substr(0, 5) == "unix:") first.remove_prefix(5);
        if (!first.empty() && first.front() == '/') return std::string(first);
        return std::nullopt;
    }
    if (set(pulse_runtime_path)) return std::string(pulse_runtime_path) + "/native";
    if (set(xdg_runtime_dir)) return std::string(xdg_runtime_dir) + "/pulse/native";
    return std::nullopt;
}

std::string driver_for_reopen(const char* user_driver, const std::string& first_opened) {
    // An empty choice counts as none.
    if (set(user_driver)) return user_driver;
    return first_opened;
}
