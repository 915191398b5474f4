#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The output device's life, as one small machine. Its moves are made by the
// device (audio_device) as the frames and its thread see things happen; the
// decisions (a device gone quiet, one nothing has been heard from for long
// enough to let go, when to try the server again) are plain functions of what
// was seen, with no SDL in them.

enum class DeviceState {
    closed,   // never opened, or closed for good
    opening,  // asked for: the device thread opens one
    playing,  // open, and its thread runs
    parked,   // open, nothing to be heard: its thread is held still
    idle,     // let go after a while parked, so the server can suspend its sink
    away,     // lost (the server went, or it took no sound): its thread waits for the server
};

const char* state_name(DeviceState state);

using DeviceClock = std::chrono::steady_clock;

// What a frame sees of an open device.
struct DeviceSight {
    bool stopped = false;         // SDL has marked it lost
    std::uint64_t callbacks = 0;  // its callbacks so far
    DeviceClock::time_point now{};
    // Something is behind it that rests when let go: a sound server or a
    // card; not SDL's disk and dummy drivers, which stand for a device.
    bool restful = true;
};

enum class DeviceMove {
    stay,
    go_away,  // gone: close it and open another
    release,  // nothing heard for long enough: close it until asked again
};

class DeviceMachine {
public:
    // A running device that takes no sound for this long, over at least this
    // many looks (a stopped and continued player has missed none), is gone.
    static constexpr auto STALL_LIMIT = std::chrono::seconds(1);
    static constexpr int STALL_LOOKS = 30;
    // A device parked this long is let go.
    static constexpr auto IDLE_AFTER = std::chrono::seconds(3);

    DeviceState state() const noexcept { return state_; }
    bool ready() const noexcept { return state_ == DeviceState::playing || state_ == DeviceState::parked; }

    // Each move says whether it applied; from any other state it changes nothing.
    bool begin_open();                                                   // closed, idle -> opening
    bool opened(std::uint64_t callbacks, DeviceClock::time_point now);  // opening, away -> parked
    bool open_failed();                                                  // opening -> away
    bool unpark(std::uint64_t callbacks, DeviceClock::time_point now);  // parked -> playing
    bool park(DeviceClock::time_point now);                             // playing -> parked
    bool lose();                                                         // playing, parked -> away
    bool release();                                                      // parked -> idle
    void close() noexcept { state_ = DeviceState::closed; }

    // The frame's look at an open device: takes note of what it saw and says
    // what to do. A stopped device is gone at once; a running one once its
    // callbacks have stood still for STALL_LIMIT, though only after they
    // moved twice since it began to run (a stream's first callback comes
    // before the server has started to play it); a parked one is released
    // after IDLE_AFTER, where that rests anything.
    DeviceMove look(const DeviceSight& seen);

private:
    void start_watch(std::uint64_t callbacks, DeviceClock::time_point now);

    DeviceState state_ = DeviceState::closed;
    std::uint64_t callbacks_seen_ = 0;
    int quiet_looks_ = 0;
    DeviceClock::time_point quiet_since_{};
    int moves_since_run_ = 0;
    DeviceClock::time_point parked_since_{};
};

// ---- Trying the server again while the device is away ----

// While the server's socket is known it is knocked on whenever its folder
// changes (a server coming back makes it anew), and at least every
// WATCHED_KNOCK, or every KNOCK_PERIOD where the folder can't be watched (a
// connect that is refused costs microseconds); a real open is tried only
// once it answers, a little apart if the server answers before it can play,
// and now and then anyway, in case the socket was not the one the server
// uses. Without a socket to watch, every UNWATCHED_RETRY.
inline constexpr auto KNOCK_PERIOD = std::chrono::milliseconds(100);
inline constexpr auto WATCHED_KNOCK = std::chrono::seconds(1);
inline constexpr auto ANSWERED_RETRY = std::chrono::milliseconds(250);
inline constexpr auto UNWATCHED_RETRY = std::chrono::seconds(1);
inline constexpr auto WATCHED_BACKSTOP = std::chrono::seconds(30);

struct RetrySight {
    bool watched = false;  // the server's socket is known
    bool answers = false;  // and something accepts on it now
    DeviceClock::duration since_try{};
};
bool open_now(const RetrySight& seen);

// How long the device thread sleeps before its next look.
DeviceClock::duration next_look(bool watched);

// The Unix socket of the PulseAudio server a client would use, from the
// variables libpulse reads (PULSE_SERVER, PULSE_RUNTIME_PATH,
// XDG_RUNTIME_DIR; null when unset), where it is one; nothing for a TCP
// server or where none can be told.
std::optional<std::string> pulse_socket(const char* pulse_server, const char* pulse_runtime_path,
                                        const char* xdg_runtime_dir);

// The driver a re-open uses: the user's choice where there is one (null
// otherwise), else the one that first opened (empty before that), else
// whatever SDL finds (empty).
std::string driver_for_reopen(const char* user_driver, const std::string& first_opened);
