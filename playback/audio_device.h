#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "playback/audio_layer.h"
#include "playback/fallback_stream.h"
#include "playback/server_latency.h"

// The output device under SDL2_mixer. Opening it takes as long as the sound
// server takes to answer, and closing one whose server has stalled waits for
// that server, so both happen on a thread of their own: the frames never
// wait for a sound server. While no device is open, that thread tries the
// default one again every second, so a server that restarts, or starts only
// after the player, is picked up by itself.
//
// All the SDL audio and mixer calls of the player are made either by the
// main thread while the device is ready, or by that thread while it is not;
// never by both.
class AudioDevice {
public:
    AudioDevice() = default;
    ~AudioDevice() { close(); }
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Starts opening the default device and waits at most `patience` for
    // the first try, so a device that is there is ready on return.
    void open(const OutputFormat& format, std::chrono::milliseconds patience);
    bool ready() const { return ready_; }
    // Once a frame while not ready: takes over a device opened meanwhile,
    // and says so.
    bool adopt();
    // Once a frame while ready: the device has gone (the server went away or
    // dropped the stream), or it has taken no sound for a second although
    // it runs.
    bool gone();
    // Gives a gone device to the background to close, which then opens the
    // default one again. The caller has let go of every stream on it.
    void reopen();
    // Lets the device's thread run, or parks it while nothing sounds.
    void run(bool running);
    bool running() const { return ready_ && !held_; }

    const PcmFormat& format() const { return format_; }
    bool takes_s16() const { return takes_s16_; }
    // How far what is heard lags behind what the mixer has taken, in seconds.
    // On the pulseaudio driver, the server's own figure for our stream.
    double output_latency() const { return latency_watch_ ? latency_watch_->seconds() : output_latency_; }

    // For good. A close stuck on a stalled server is left to its thread,
    // which the process's end takes with it.
    void close();

    struct Shared;  // between the main thread and the background's

private:
    void start_background(bool close_first, bool then_open);
    void take_results();

    std::shared_ptr<Shared> shared_;
    std::thread background_;
    bool mixer_started_ = false;  // Mix_Init, undone by the last close
    bool ready_ = false;
    bool held_ = false;  // its lock is ours, so its thread is parked
    std::uint32_t id_ = 0;  // 0 when it could not be told
    PcmFormat format_;
    bool takes_s16_ = true;
    double output_latency_ = 0.0;
    std::unique_ptr<StreamDelayWatch> latency_watch_;  // while a device on a pulse server is ready
    // Whether it takes sound: its callbacks as last seen, how many polls
    // and since when they have not moved, and how often they moved since it
    // last began to run (a stream's first callback comes before the server
    // has started to play it).
    std::uint64_t callbacks_seen_ = 0;
    int quiet_polls_ = 0;
    std::chrono::steady_clock::time_point quiet_since_{};
    int moves_since_run_ = 0;
};
