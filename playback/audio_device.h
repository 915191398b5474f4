#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "playback/device_state.h"
#include "playback/mix_timeline.h"
#include "playback/server_latency.h"
#include "system/pcm_format.h"

class DecodedStream;

// The output device under SDL2_mixer. Opening it takes as long as the sound
// server takes to answer, and closing one whose server has stalled waits for
// that server, so both happen on a thread of their own: the frames never
// wait for a sound server. While no device is open that thread tries again
// (see device_state.h for when), so a server that restarts, or starts only
// after the player, is picked up by itself. Unless the user chose a driver,
// every re-open uses the one that opened first: while the desktop's server is
// away the player waits for it rather than take the sound card from under it.
//
// A device parked for a while is let go (closed on that thread), so that the
// sound server can suspend its sink; the layer wakes it when it has something
// to play again.
//
// All the SDL audio and mixer calls of the player are made either by the
// main thread while the device is ready, or by that thread while it is not;
// never by both. The decoders touch neither: they only fill their rings.
class AudioDevice {
public:
    AudioDevice();
    ~AudioDevice() { close(); }
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Starts opening the default device and waits at most `patience` for
    // the first try, so a device that is there is ready on return.
    void open(const PcmFormat& format, std::chrono::milliseconds patience);
    DeviceState state() const { return machine_.state(); }
    bool ready() const { return machine_.ready(); }
    bool running() const { return machine_.state() == DeviceState::playing; }
    // Something rests behind it when it is let go (see DeviceSight).
    bool restful() const { return restful_; }

    // Once a frame while not ready: takes over a device opened meanwhile,
    // and says so.
    bool adopt();
    // Once a frame while ready: whether the device has gone or may be let go.
    DeviceMove look();
    // Gives a gone device to the background to close, which then opens the
    // default one again. The caller has let go of every stream on it.
    void reopen();
    // Lets an idle device go, closed in the background; the caller has let
    // go of every stream on it. wake() asks for one again.
    void release();
    void wake();
    // Waits at most `most` for the close of a device let go to end; whether it has.
    bool closed_within(std::chrono::milliseconds most) const;
    // Holds the device's thread still while nothing sounds, and lets it run.
    void park();
    void unpark();

    const PcmFormat& format() const { return format_; }
    // How far what is heard lags behind what the mixer has taken, in seconds.
    double output_latency() const;

    // What the post-mix hook records of the content's position.
    const MixTimeline& timeline() const;
    // The content jumped to `origin` seconds (a load, a play, a seek): the
    // samples mixed before it no longer count.
    void begin_epoch(double origin);
    // The stream the mixer now plays through its hook, whose position the
    // post-mix hook records. Set before it is hooked and cleared before it
    // is unhooked.
    void follow_stream(const DecodedStream* stream);
    // When the device's own thread found the device lost; 0 if it has not.
    std::int64_t lost_at_ns() const;

    // For good. A close stuck on a stalled server is left to its thread,
    // which the process's end takes with it.
    void close();

    struct Shared;  // between the main thread, the background's and the audio thread

private:
    void start_background(bool close_first, bool then_open);
    void take_results();
    void hold_lock();  // where the device can be told
    void let_go_of_lock();

    std::shared_ptr<Shared> shared_;
    std::thread background_;
    DeviceMachine machine_;
    bool held_ = false;           // its lock is ours, so its thread is parked
    std::uint32_t id_ = 0;        // 0 when it could not be told
    bool restful_ = true;         // see DeviceSight
    PcmFormat format_;
    std::unique_ptr<StreamDelayWatch> latency_watch_;  // while a device on a pulse server is ready
};
