#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/player.h"
#include "support/bus_daemon.h"
#include "support/fake_audio.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"
#include "system/child_process.h"
#include "system/unique_fd.h"

namespace {

// A socket that takes connections and never says a word, as a hung daemon would.
class SilentDaemon {
public:
    explicit SilentDaemon(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_.get(), 8) != 0)
            throw std::runtime_error("cannot listen on " + path);
    }

private:
    UniqueFd fd_;
};

class SessionBusAddress {
public:
    explicit SessionBusAddress(const std::string& address) { ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1); }
    ~SessionBusAddress() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
};

// Joining the bus waits for nothing: were it to wait for the greeting, this
// test would hang until its time ran out.
TEST(MprisBus, DaemonThatNeverAnswersHoldsNothingUp) {
    TempDir dir("bus");
    const SilentDaemon daemon(dir / "bus");
    const SessionBusAddress address("unix:path=" + (dir / "bus"));
    PlayerOptions o;
    o.caps = Capabilities{true, false, false};
    o.start_up = false;
    TUIPlayer p(std::move(o));

    p.connect_bus();
    EXPECT_TRUE(p.bus) << "connected, still waiting for the daemon";
    for (int frame = 0; frame < 10; ++frame) EXPECT_TRUE(p.poll_bus(p.wait_for_inputs(false, std::chrono::nanoseconds(0)).bus));
    p.publish_bus_changes();
    p.disconnect_bus();
    EXPECT_FALSE(p.bus);
}

// A player on a private bus with ten tracks and the fake audio layer,
// driven by hand: `waits` stands for the frame's wait alone, `frame_start`
// for what the next frame does first.
class BusCallsRig : public ::testing::Test {
protected:
    void SetUp() override {
        PlayerOptions o;
        o.caps = Capabilities{true, true, false};
        o.start_up = false;
        o.audio = std::make_unique<FakeAudio>(audio);
        p = std::make_unique<TUIPlayer>(std::move(o));
        for (int i = 0; i < 10; ++i) {
            const std::string n = std::to_string(i);
            p->tracks.push_back(Track{n, "/m/" + n + ".wav", "m", 60});
        }
        p->load_track();
        const SessionBusAddress address(daemon.address());
        p->connect_bus();
        // Until the daemon has granted the name, a client's call finds nobody.
        ASSERT_TRUE(run_clients({"busctl", "--user", "get-property", "org.mpris.MediaPlayer2.orvane",
                                 MPRIS_OBJECT_PATH, "org.mpris.MediaPlayer2.Player", "PlaybackStatus"},
                                1, std::chrono::seconds(5), true));
        audio->calls.clear();
    }

    using Clients = std::vector<std::optional<HelperProcess>>;

    Clients start_clients(const std::vector<std::string>& client, int count) const {
        std::vector<std::string> args = {"env", "DBUS_SESSION_BUS_ADDRESS=" + daemon.address()};
        args.insert(args.end(), client.begin(), client.end());
        Clients clients;
        for (int i = 0; i < count; ++i) clients.push_back(HelperProcess::spawn(args));
        return clients;
    }

    // The clients that have ended, each with status 0 (else -1).
    static int ended(Clients& clients) {
        int n = 0;
        for (auto& c : clients) {
            if (!c || (c->exited() && c->exit_code() != 0)) return -1;
            n += c->exited();
        }
        return n;
    }

    // Runs the player's waits (with `frames`, each after a frame's start)
    // until every client has ended or `limit` has passed; how many ended well.
    int serve(Clients& clients, std::chrono::milliseconds limit, bool frames = false) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int n = 0;
        while ((n = ended(clients)) >= 0 && n < static_cast<int>(clients.size()) &&
               std::chrono::steady_clock::now() < deadline) {
            if (frames) frame_start();
            p->rest_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(33));
        }
        return n;
    }

    // Runs `count` copies of a client at once through the player's waits
    // only; true when they all ended well within `limit`. With `retry`, a
    // client that failed is started again.
    bool run_clients(const std::vector<std::string>& client, int count, std::chrono::milliseconds limit,
                     bool retry = false) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            Clients clients = start_clients(client, count);
            if (serve(clients, limit) == count) return true;
        } while (retry && std::chrono::steady_clock::now() < deadline);
        return false;
    }

    std::vector<std::string> player_call(const char* method) const {
        return {"busctl", "--user", "call", "org.mpris.MediaPlayer2.orvane", MPRIS_OBJECT_PATH,
                "org.mpris.MediaPlayer2.Player", method};
    }

    void frame_start() {
        EXPECT_TRUE(p->read_inputs());
        p->run_bus_calls();
        p->run_queued_seek();
    }

    std::size_t calls_starting(const std::string& prefix) const {
        return static_cast<std::size_t>(std::count_if(audio->calls.begin(), audio->calls.end(), [&](const std::string& c) {
            return c.rfind(prefix, 0) == 0;
        }));
    }

    PrivateSessionBus daemon;
    std::shared_ptr<FakeAudioScript> audio = std::make_shared<FakeAudioScript>();
    std::unique_ptr<TUIPlayer> p;
};

// The wait only listens: a Next is answered there and loads at the next
// frame's start; a hundred of them in one wait are one load, a hundred
// tracks on.
TEST_F(BusCallsRig, NextAnsweredInTheWaitLoadsAtTheNextFrame) {
    ASSERT_TRUE(run_clients(player_call("Next"), 1, std::chrono::seconds(5)));
    EXPECT_EQ(calls_starting("load"), 0u) << "the wait loaded a track";
    EXPECT_EQ(p->current_track_idx, 0);
    frame_start();
    EXPECT_EQ(audio->calls, (std::vector<std::string>{"halt", "load /m/1.wav", "set_volume 0.70"}));
    EXPECT_EQ(p->current_track_idx, 1);

    audio->calls.clear();
    ASSERT_TRUE(run_clients(player_call("Next"), 100, std::chrono::seconds(20)));
    EXPECT_EQ(calls_starting("load"), 0u);
    frame_start();
    EXPECT_EQ(calls_starting("load"), 1u);
    EXPECT_EQ(p->current_track_idx, 1) << "a hundred on from 1, in ten tracks";
}

// A hundred PlayPause calls at once fill the queue: those past its room
// wait unanswered for the frame that does the first ones, and none is lost.
TEST_F(BusCallsRig, CallsPastTheQueuesRoomWaitAndNoneIsLost) {
    Clients clients = start_clients(player_call("PlayPause"), 100);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!p->bus_calls.full() && std::chrono::steady_clock::now() < deadline)
        p->rest_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(33));
    ASSERT_TRUE(p->bus_calls.full());
    EXPECT_EQ(serve(clients, std::chrono::milliseconds(500)), static_cast<int>(BusCalls::CAPACITY))
        << "answered in the waits alone";
    EXPECT_EQ(calls_starting("play") + calls_starting("pause") + calls_starting("resume"), 0u);
    EXPECT_EQ(serve(clients, std::chrono::seconds(10), true), 100);
    frame_start();
    EXPECT_EQ(calls_starting("play") + calls_starting("pause") + calls_starting("resume"), 100u);
    EXPECT_FALSE(p->is_playing) << "an even number of toggles";
}

}  // namespace
