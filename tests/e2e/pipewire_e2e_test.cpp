// The real player on a private PipeWire session the test starts itself, as
// most desktops run their sound: pipewire, the wireplumber session manager
// and pipewire-pulse, which the player reaches as a PulseAudio server. The
// daemons are killed and come back, the session manager restarts (taking
// with it the sink it made, where it made it), the player is paused long
// enough to let its output go. parec records the
// null sink's monitor, and the track is a sweep whose sound names its
// moment, so the test knows what is heard and when.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/frame_watch.h"
#include "support/heard_play.h"
#include "support/pipewire_session.h"
#include "support/sweep_audio.h"

namespace {

using namespace std::chrono_literals;

constexpr double SWEEP_SECONDS = 30;
constexpr double SHOWN_TOLERANCE = 0.25;  // timer, progress bar and Position against the sound
constexpr double RESUME_TOLERANCE = 0.5;  // where the sound resumes against where it stopped
constexpr double IDLE_AFTER = 3;          // paused this long, the output is let go
constexpr double BACK_FROM_IDLE = 0.5;    // Space to sound, after the output was let go
constexpr double SINK_RETURN_TO_SOUND = 2.0;  // from the sink's return, the server up all along

// The frames are judged by their arrival alone: the session's daemons run
// at real-time priority beside the player, and on a loaded machine the
// player's FPS readout dips with them whatever the device does.

class PipeWire : public ::testing::Test {
protected:
    explicit PipeWire(SinkMaker maker = SinkMaker::pipewire) : pw(maker) {}

    static void SetUpTestSuite() {
        if (fixtures) return;
        fixtures = std::make_unique<TempDir>("pipewire-sweep");
        fixtures_made = encode_all({{*fixtures / "sweep.mp3", sweep_source(SWEEP_SECONDS), mp3_codec()}});
    }
    static inline std::unique_ptr<TempDir> fixtures;
    static inline bool fixtures_made = false;

    void SetUp() override {
        ASSERT_TRUE(fixtures_made) << "ffmpeg could not encode the sweep";
        pw.wait_step = [this] {
            if (watch)
                watch->pump();
            else
                std::this_thread::sleep_for(2ms);
        };
    }

    // The session, a recorder on its sink, then the players' socket. Skips
    // only where PipeWire can't run here; anything else that fails, fails.
    void bring_up() {
        if (const std::string why = pw.start(); !why.empty()) {
            if (pw.unavailable()) GTEST_SKIP() << "PipeWire can't run here: " << why;
            FAIL() << why;
        }
        ASSERT_NO_FATAL_FAILURE(record_and_admit());
    }
    void record_and_admit() {
        rec = pw.record();
        ASSERT_TRUE(rec) << "parec did not record the null sink's monitor" << pw.logs();
        ASSERT_TRUE(pw.admit_players()) << "could not open the players' socket";
    }

    // The player on a folder holding the sweep, playing it.
    void start_playing() {
        std::filesystem::copy_file(*fixtures / "sweep.mp3", h.track("sweep.mp3"));
        auto env = pw.player_env(player_env(h.home));
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        s = start_player(env);
        watch = std::make_unique<FrameWatch>(*s);
        started = SteadyClock::now();
        ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.title == "sweep"; }, 10))
            << "no dashboard showing the sweep";
        shown = SteadyClock::now();
        ASSERT_TRUE(press_and_see(*watch, " ", "[PLAYING]")) << "Space did not start playback";
        played = SteadyClock::now();
        ASSERT_TRUE(wait_heard_past(*watch, rec->recording(), 2.5)) << "the sweep was not heard past 2.5 s" << pw.logs();
    }

    // The sound of `r` from `after` on is the sweep from `stopped` on, and
    // what is shown follows it.
    void expect_resumed(const SinkRecorder& r, SteadyTime after, const Heard& stopped) {
        const auto resumed = wait_first_heard(*watch, r.recording(), after);
        ASSERT_TRUE(resumed) << "the sound never came back" << pw.logs();
        EXPECT_NEAR(resumed->position, stopped.position, RESUME_TOLERANCE) << "where the sound resumed";
        watch->run_until([&] { return SteadyClock::now() > after_seconds(resumed->at, 0.5); }, 1);
        ASSERT_NO_FATAL_FAILURE(expect_shown_as_heard(*watch, bus, r.recording(), 3, SHOWN_TOLERANCE));
    }

    PlayerHome h;
    PipeWireSession pw;
    PrivateSessionBus bus;  // the player's, for MPRIS
    std::unique_ptr<PtySession> s;
    std::unique_ptr<FrameWatch> watch;
    std::shared_ptr<SinkRecorder> rec;
    SteadyTime started;  // the player
    SteadyTime shown;    // its dashboard
    SteadyTime played;   // Space
};

// Every daemon of the session gone at once, as a crash or a logout-login
// would do, and back 3 s later: the sound returns by itself where it stopped.
TEST_F(PipeWire, DaemonsKilledAndBackSoundResumesWhereItStopped) {
    bring_up();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_playing());
    const auto cut = SteadyClock::now();
    const auto stopped = rec->recording().last_heard_before(cut);
    ASSERT_TRUE(stopped) << "nothing was heard before the daemons went";
    pw.kill();
    watch->run_for(3);
    ASSERT_EQ(pw.start(), "") << "the daemons did not start again";
    ASSERT_NO_FATAL_FAILURE(record_and_admit());
    const auto back = SteadyClock::now();
    ASSERT_NO_FATAL_FAILURE(expect_resumed(*rec, back, *stopped));
    expect_timer_held(*watch, after_seconds(cut, 1.5), back, stopped->position, SHOWN_TOLERANCE);
    expect_track_and_badge(*watch, shown, played, SteadyClock::now(), "sweep", "[PLAYING]");
    expect_never_frozen(*watch, after_seconds(started, 1.5), SteadyClock::now());
    expect_quit_at_once(*s);
}

// The session manager restarted while the player plays, as a desktop's
// service manager restarts it: every link it made goes with it, the
// player's and the recorder's too, and the player's stream is left playing
// into nothing. Neither the frames nor Q ever wait for the device; the
// sound goes on or comes back, neither going back nor skipping ahead of the
// time it was away.
TEST_F(PipeWire, SessionManagerRestartedNothingHangsAndTheSoundGoesOn) {
    bring_up();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_playing());
    const auto cut = SteadyClock::now();
    const auto stopped = rec->recording().last_heard_before(cut);
    ASSERT_TRUE(stopped) << "nothing was heard before the restart";
    ASSERT_EQ(pw.restart_session_manager(), "") << "wireplumber did not start again";
    watch->run_for(4);
    expect_never_frozen(*watch, cut, SteadyClock::now());

    // A recorder of its own, linked by the new manager, hears the sound.
    // WirePlumber 0.4 links nothing more to a sink that played across its
    // restart, not even a new recorder: there, whether the sound returns
    // can't be told, and only the frames and Q are judged.
    rec = pw.record();
    if (rec) {
        const auto back = SteadyClock::now();
        const auto heard = wait_first_heard(*watch, rec->recording(), back);
        EXPECT_TRUE(heard) << "the sound never came back after the session manager's restart" << pw.logs();
        if (heard) {
            EXPECT_GE(heard->position, stopped->position - RESUME_TOLERANCE) << "the sound went back";
            EXPECT_LE(heard->position, stopped->position + std::chrono::duration<double>(heard->at - cut).count() +
                                           RESUME_TOLERANCE)
                << "the sound skipped ahead";
            watch->run_until([&] { return SteadyClock::now() > after_seconds(heard->at, 0.5); }, 1);
            expect_shown_as_heard(*watch, bus, rec->recording(), 3, SHOWN_TOLERANCE);
        }
    }
    expect_track_and_badge(*watch, shown, played, SteadyClock::now(), "sweep", "[PLAYING]");
    expect_never_frozen(*watch, cut, SteadyClock::now());

    // Again, and Q at once while the new manager comes up.
    ASSERT_EQ(pw.restart_session_manager(), "") << "wireplumber did not start again";
    watch->run_for(0.3);
    expect_quit_at_once(*s);
    if (!rec) GTEST_SKIP() << "the session manager linked no recorder to the sink after its restart";
}

// Paused for longer than a moment, the player lets its output go: its
// stream leaves the server and the sink stops running, so that the session
// can suspend it (a recorder on its monitor keeps it IDLE rather than
// SUSPENDED). Space brings the sound back at once, where it paused.
TEST_F(PipeWire, PausedTheOutputIsLetGoAndSpaceBringsTheSoundBackWhereItPaused) {
    bring_up();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_playing());
    const auto inputs_playing = pw.sink_inputs();
    ASSERT_TRUE(inputs_playing);
    ASSERT_EQ(inputs_playing->size(), 1u) << "the player's stream is not the one stream on the server";
    EXPECT_EQ(pw.sink_state(), "RUNNING");

    ASSERT_TRUE(press_and_see(*watch, " ", "[PAUSED]")) << "Space did not pause";
    const auto paused = SteadyClock::now();
    const auto stopped = rec->recording().last_heard_before(paused);
    ASSERT_TRUE(stopped) << "nothing was heard before the pause";

    // The stream gone and the sink no longer running.
    std::optional<std::vector<std::string>> inputs;
    std::optional<std::string> state;
    double released_after = -1;
    watch->run_until(
        [&] {
            inputs = pw.sink_inputs();
            state = pw.sink_state();
            if (inputs && inputs->empty() && state && *state != "RUNNING") released_after = seconds_since(paused);
            return released_after >= 0;
        },
        IDLE_AFTER + 8);
    ASSERT_GE(released_after, 0) << "paused for " << IDLE_AFTER + 8 << " s, the output was not let go: "
                                 << (inputs ? std::to_string(inputs->size()) : "?") << " stream(s), the sink "
                                 << state.value_or("not listed");
    EXPECT_GE(released_after, IDLE_AFTER - 0.5) << "the output was let go as soon as the player paused";
    EXPECT_EQ(state, "IDLE") << "a sink without streams, its monitor recorded";
    watch->run_for(1);
    // What the server still held when the pause came may play out first.
    EXPECT_FALSE(rec->recording().first_heard_after(after_seconds(paused, 0.5))) << "sound while paused";
    expect_timer_held(*watch, paused, SteadyClock::now(), stopped->position, SHOWN_TOLERANCE);

    const auto pressed = SteadyClock::now();
    ASSERT_TRUE(press_and_see(*watch, " ", "[PLAYING]")) << "Space did not resume";
    const auto playing = SteadyClock::now();
    const auto resumed = wait_first_heard(*watch, rec->recording(), pressed);
    ASSERT_TRUE(resumed) << "the sound never came back after the output was let go" << pw.logs();
    EXPECT_LE(std::chrono::duration<double>(resumed->at - pressed).count(), BACK_FROM_IDLE)
        << "from Space to sound at the sink";
    EXPECT_NEAR(resumed->position, stopped->position, RESUME_TOLERANCE) << "where the sound resumed";
    EXPECT_EQ(pw.sink_state(), "RUNNING");
    watch->run_until([&] { return SteadyClock::now() > after_seconds(resumed->at, 0.5); }, 1);
    ASSERT_NO_FATAL_FAILURE(expect_shown_as_heard(*watch, bus, rec->recording(), 3, SHOWN_TOLERANCE));
    expect_track_and_badge(*watch, shown, paused, pressed, "sweep", "[PAUSED]");
    expect_track_and_badge(*watch, shown, playing, SteadyClock::now(), "sweep", "[PLAYING]");
    expect_never_frozen(*watch, after_seconds(started, 1.5), SteadyClock::now());
    expect_quit_at_once(*s);
}

// The sink made by the session manager, as it makes a desktop's cards: its
// restart takes the sink away, and the player's stream with it, and makes
// the sink again a moment later. The player opens a new stream once the
// sink is back, and the sound goes on from where it stopped.
class PipeWireManagedSink : public PipeWire {
protected:
    PipeWireManagedSink() : PipeWire(SinkMaker::session_manager) {}
};

TEST_F(PipeWireManagedSink, SessionManagerRestartedTheSoundComesBackWhereItStopped) {
    bring_up();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_playing());
    const auto cut = SteadyClock::now();
    const auto stopped = rec->recording().last_heard_before(cut);
    ASSERT_TRUE(stopped) << "nothing was heard before the restart";
    // The recorder's stream would be left on the sink that goes, and such a
    // stream holds up pipewire-pulse's answers until it goes.
    rec->stop();
    ASSERT_EQ(pw.restart_session_manager(), "") << "wireplumber did not start again";
    // The new manager makes its sink as it starts, about when the restart
    // returns; pipewire-pulse names it only once the player's stream left
    // on the old one has gone.
    const auto sink_back = SteadyClock::now();
    ASSERT_TRUE(watch->run_until([&] { return pw.default_sink() == PipeWireSession::SINK; }, 10))
        << "the session manager did not make its sink again" << pw.logs();
    rec = pw.record();
    ASSERT_TRUE(rec) << "parec did not record the new sink's monitor" << pw.logs();
    const auto resumed = wait_first_heard(*watch, rec->recording(), sink_back);
    ASSERT_TRUE(resumed) << "the sound never came back" << pw.logs();
    EXPECT_LE(std::chrono::duration<double>(resumed->at - sink_back).count(), SINK_RETURN_TO_SOUND)
        << "from the sink's return to sound";
    EXPECT_NEAR(resumed->position, stopped->position, RESUME_TOLERANCE) << "where the sound resumed";
    watch->run_until([&] { return SteadyClock::now() > after_seconds(resumed->at, 0.5); }, 1);
    ASSERT_NO_FATAL_FAILURE(expect_shown_as_heard(*watch, bus, rec->recording(), 3, SHOWN_TOLERANCE));
    expect_track_and_badge(*watch, shown, played, SteadyClock::now(), "sweep", "[PLAYING]");
    expect_never_frozen(*watch, after_seconds(started, 1.5), SteadyClock::now());
    expect_quit_at_once(*s);
}

}  // namespace
