#pragma once

#include <chrono>
#include <memory>
#include <optional>

struct pa_context;
struct pa_mainloop;

// How long the sound server holds our sound before it is heard, read from
// the server itself: PulseAudio, or PipeWire's pulse server. The player's
// own stream is the one SDL's pulseaudio driver opened, found among the
// server's sink inputs by its process id. Every call blocks for at most its
// timeout, so this belongs on a thread that no frame waits for.
class ServerLatency {
public:
    // Connects to the server the environment names, as SDL's driver does
    // (PULSE_SERVER, or the default), never starting one; nothing when none
    // is there or it does not answer within `timeout`.
    static std::unique_ptr<ServerLatency> connect(std::chrono::milliseconds timeout);
    ~ServerLatency();
    ServerLatency(const ServerLatency&) = delete;
    ServerLatency& operator=(const ServerLatency&) = delete;

    // The delay of this process's stream, in seconds: what its sink input
    // holds plus the sink's own latency. Nothing when the server errs, goes,
    // does not answer within `timeout`, or has no stream of ours.
    std::optional<double> stream_delay(std::chrono::milliseconds timeout);
    // Whether the server names a default sink and a default source, as it
    // does while it has any sink (a sink's monitor is a source); nothing when
    // it errs, goes or does not answer within `timeout`.
    std::optional<bool> has_defaults(std::chrono::milliseconds timeout);
    // False once the connection has failed: a new one is needed.
    bool connected() const;

private:
    struct Handles;
    explicit ServerLatency(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

// What was asked of the server, in seconds: PULSE_LATENCY_MSEC as the
// client library reads it (a whole number of milliseconds above 0; at most
// 10 s counted, the most a server holds by default), otherwise `otherwise`,
// what is asked without it.
double asked_latency_seconds(const char* pulse_latency_msec, double otherwise);

// The stream's delay kept fresh by a thread of its own, read about once a
// second while the stream plays (a parked stream has drained its buffer, so
// a reading then would say nothing of the delay once it plays again). A
// reading catches the buffer anywhere between two of the device's refills
// (each `refill` seconds of sound), while each sound waits for what the
// buffer held just after its own refill: the figure is the median of the
// last few readings plus half a refill. A reading far beyond `fallback`
// (what was asked of the server: a sink just woken from suspend reports such
// for a second or two) is not taken. Until the first one, and wherever none
// can be had, it is `fallback`.
class StreamDelayWatch {
public:
    StreamDelayWatch(double fallback, double refill);
    // Never waits: a thread on a stalled server ends by itself within its timeouts.
    ~StreamDelayWatch();
    StreamDelayWatch(const StreamDelayWatch&) = delete;
    StreamDelayWatch& operator=(const StreamDelayWatch&) = delete;

    void set_playing(bool playing);
    double seconds() const;
    // How many readings the figure has come from, for the tests.
    int readings() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};
