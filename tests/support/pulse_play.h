#pragma once

// A test fixture's base for the real player on a PulseAudio daemon of the
// test's own: the player's home, the daemon, a private session bus, and,
// once brought up, a recorder on the daemon's sink. The daemon's waits read
// the player's terminal, so no frame goes unread while pactl runs.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/frame_watch.h"
#include "support/pulse_server.h"

template <typename Base>
class PlaysOnPulse : public Base {
protected:
    void SetUp() override {
        pulse.wait_step = [this] {
            if (watch)
                watch->pump();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
    }

    std::string bring_up() { return start_recorded(pulse, rec); }

    PlayerHome h;
    PulseServer pulse;
    PrivateSessionBus bus;
    std::unique_ptr<PtySession> s;
    std::unique_ptr<FrameWatch> watch;
    std::shared_ptr<SinkRecorder> rec;
};
