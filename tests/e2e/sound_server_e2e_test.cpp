// The real player on a real PulseAudio daemon the test starts itself, as a
// desktop's sound server: it is killed and comes back, its sink is unloaded
// (another made the default, or the only one, made again) or suspended, it
// starts after the player, it stalls, it flaps; the player is stopped with
// Ctrl-Z and goes on. parec
// records the null sink's monitor, and the track is a sweep whose sound
// names its moment, so the test knows what is heard and when; the player's
// timer, progress bar and MPRIS Position are compared with it.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/frame_watch.h"
#include "support/heard_play.h"
#include "support/processes.h"
#include "support/pulse_play.h"
#include "support/pulse_server.h"
#include "support/sweep_audio.h"

namespace {

using namespace std::chrono_literals;

constexpr double SWEEP_SECONDS = 30;
constexpr double SHOWN_TOLERANCE = 0.25;   // timer, progress bar and Position against the sound
constexpr double RESUME_TOLERANCE = 0.5;   // where the sound resumes against where it stopped
constexpr double SINK_RETURN_TO_SOUND = 2.0;  // from a sink's return, with the server up all along
constexpr const char* OTHER_SINK = "orvane_other_sink";

class SoundServer : public PlaysOnPulse<::testing::Test> {
protected:
    // The sweep in both formats and a low tone to follow it, made once.
    static void SetUpTestSuite() {
        if (fixtures) return;
        fixtures = std::make_unique<TempDir>("sweeps");
        fixtures_made = encode_sweeps(fixtures->path(), SWEEP_SECONDS);
        // 100 Hz reads as a position before the sweep's start: a skip onto it shows.
        write_tone_wav(*fixtures / "other.wav", 100, 10, 0.5);
    }
    static inline std::unique_ptr<TempDir> fixtures;
    static inline bool fixtures_made = false;

    void SetUp() override {
        PlaysOnPulse::SetUp();
        ASSERT_TRUE(fixtures_made) << "ffmpeg could not encode the sweeps";
    }

    // The player on a folder holding the sweep in `format` and the low tone
    // after it, showing the sweep; Space starts it.
    void launch(const std::string& format, PtyOptions o = {}) {
        std::filesystem::copy_file(*fixtures / ("sweep." + format), h.track("a_sweep." + format));
        std::filesystem::copy_file(*fixtures / "other.wav", h.track("b_other.wav"));
        auto env = pulse.player_env(player_env(h.home));
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        s = start_player(env, std::move(o));
        watch = std::make_unique<FrameWatch>(*s);
        started = SteadyClock::now();
        ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.title == "a_sweep"; }, 10))
            << "no dashboard showing the sweep";
        shown = SteadyClock::now();
    }
    void press_and_see(const char* key, const std::string& badge) {
        ASSERT_TRUE(::press_and_see(*watch, key, badge)) << "'" << key << "' did not show " << badge;
    }

    void start_playing(const std::string& format, PtyOptions o = {}) {
        ASSERT_NO_FATAL_FAILURE(launch(format, std::move(o)));
        ASSERT_NO_FATAL_FAILURE(press_and_see(" ", "[PLAYING]"));
        played = SteadyClock::now();
    }

    void wait_heard_past(const Recording& r, double position, double timeout_s = 8) {
        ASSERT_TRUE(::wait_heard_past(*watch, r, position, timeout_s))
            << "the sweep was not heard past " << position << " s";
    }
    std::optional<Heard> wait_first_heard(const Recording& r, SteadyTime after, double timeout_s = 8) {
        return ::wait_first_heard(*watch, r, after, timeout_s);
    }

    void expect_shown_as_heard(const Recording& r, double seconds) {
        ::expect_shown_as_heard(*watch, bus, r, seconds, SHOWN_TOLERANCE);
    }

    void expect_frame_rate(SteadyTime from, SteadyTime to) const { ::expect_frame_rate(*watch, from, to); }
    // Every frame since the dashboard came shows the sweep.
    void expect_track_and_badge(SteadyTime from, SteadyTime to, const std::string& badge) const {
        ::expect_track_and_badge(*watch, shown, from, to, "a_sweep", badge);
    }
    void expect_timer_held(SteadyTime from, SteadyTime to, double stopped_at) const {
        ::expect_timer_held(*watch, from, to, stopped_at, SHOWN_TOLERANCE);
    }
    void expect_quit_at_once() { ::expect_quit_at_once(*s); }

    SteadyTime started;  // the player
    SteadyTime shown;    // its dashboard
    SteadyTime played;   // Space
};

// The harness itself: the reader finds the moment in each decoded file.
TEST_F(SoundServer, SweepReaderNamesTheMomentOfEachDecodedFile) {
    const std::vector<std::string> files = {*fixtures / "sweep.mp3", *fixtures / "sweep.m4a"};
    ASSERT_TRUE(decode_all(files));
    for (const std::string& file : files) {
        const auto mono = read_s16(file + ".raw");
        // The window of frames ending at `at` s as stereo; `cut` frames into
        // it the sound jumps `jump` s on, or stops for `gap` frames and then
        // carries on as after an underrun.
        const auto window = [&](double at, double jump = 0, std::size_t gap = 0,
                                std::size_t cut_at = READ_WINDOW_FRAMES / 2) {
            const auto end = static_cast<std::size_t>(at * RECORDING_RATE);
            const auto skip = static_cast<std::size_t>(jump * RECORDING_RATE);
            const std::size_t cut = end - READ_WINDOW_FRAMES + cut_at;
            std::vector<std::int16_t> stereo;
            for (std::size_t i = end - READ_WINDOW_FRAMES; i < end; ++i) {
                const std::int16_t v = i < cut ? mono.at(i) : i < cut + gap ? 0 : mono.at(i + skip - gap);
                stereo.insert(stereo.end(), {v, v});
            }
            return stereo;
        };
        for (const double at : {0.6, 7.3, 18.05, 29.5}) {
            const auto p = sweep_position_at_end(window(at));
            ASSERT_TRUE(p) << file << " at " << at;
            // Well inside the 0.1 s the tests need; the codecs' own delays are some milliseconds.
            EXPECT_NEAR(*p, at, 0.03) << file;
        }
        EXPECT_FALSE(sweep_position_at_end(window(6, 2))) << file << ": a window across a jump names no moment";
        // A gap anywhere in the window: no moment, or the right one (that of
        // the last sample, heard 100 frames late).
        for (std::size_t cut = 0; cut < READ_WINDOW_FRAMES; cut += 16) {
            const auto p = sweep_position_at_end(window(6, 0, 100, cut));
            if (p) {
                EXPECT_NEAR(*p, 6 - 100 / RECORDING_RATE, 0.03) << file << ": a 2 ms gap " << cut << " frames in";
            }
        }
    }
}

// ---- Playing as it is ----------------------------------------------------

class PlainPlay : public SoundServer, public ::testing::WithParamInterface<const char*> {};

TEST_P(PlainPlay, IsHeardFromTheStartWhereTheTimerAndPositionSay) {
    if (const std::string why = bring_up(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(start_playing(GetParam()));
    const auto first = wait_first_heard(rec->recording(), played);
    ASSERT_TRUE(first) << "no sound at the sink";
    EXPECT_NEAR(first->position, 0, RESUME_TOLERANCE) << "the track did not start at its start";
    watch->run_for(0.5);
    ASSERT_NO_FATAL_FAILURE(expect_shown_as_heard(rec->recording(), 3));
    expect_track_and_badge(played, SteadyClock::now(), "[PLAYING]");
    expect_frame_rate(after_seconds(started, 1.5), SteadyClock::now());
    expect_quit_at_once();
}

INSTANTIATE_TEST_SUITE_P(Formats, PlainPlay, ::testing::Values("mp3", "m4a"),
                         [](const auto& case_info) { return std::string(case_info.param); });

// ---- The sound goes away and comes back ---------------------------------

enum class Outage { killed, sink_unloaded, only_sink_replugged, sink_suspended };

struct OutageCase {
    const char* name;
    const char* format;
    bool paused;  // paused before the outage; played again after it
    Outage outage;
};
void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class ServerOutage : public SoundServer, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(ServerOutage, SoundResumesWhereItStoppedAndWhatIsShownFollowsIt) {
    const OutageCase& c = GetParam();
    if (const std::string why = bring_up(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(start_playing(c.format));
    ASSERT_NO_FATAL_FAILURE(wait_heard_past(rec->recording(), 2.5));
    auto chosen_from = played;
    if (c.paused) {
        ASSERT_NO_FATAL_FAILURE(press_and_see(" ", "[PAUSED]"));
        chosen_from = SteadyClock::now();
        watch->run_for(0.5);
    }
    const std::string badge = c.paused ? "[PAUSED]" : "[PLAYING]";
    auto cut = SteadyClock::now();
    auto stopped = rec->recording().last_heard_before(cut);
    ASSERT_TRUE(stopped) << "nothing was heard before the outage";

    std::shared_ptr<SinkRecorder> after = rec;
    std::optional<SteadyTime> sink_back;  // the sink loaded again
    switch (c.outage) {
        case Outage::killed:
            pulse.kill();
            watch->run_for(3);
            ASSERT_EQ(pulse.start(), "") << "the daemon did not start again";
            after = pulse.record();
            ASSERT_TRUE(after);
            ASSERT_TRUE(pulse.admit_players());
            break;
        case Outage::sink_unloaded: {
            ASSERT_TRUE(pulse.load_sink(OTHER_SINK));
            after = pulse.record(OTHER_SINK);
            ASSERT_TRUE(after);
            const auto module = pulse.module_of_sink(PulseServer::SINK);
            ASSERT_TRUE(module);
            // The sound plays on until the sink goes, however long the
            // commands above took: it is taken away there.
            cut = SteadyClock::now();
            ASSERT_TRUE(pulse.pactl({"unload-module", *module}));
            stopped = rec->recording().last_heard_before(cut);
            ASSERT_TRUE(stopped);
            ASSERT_TRUE(pulse.pactl({"set-default-sink", OTHER_SINK}));
            break;
        }
        case Outage::only_sink_replugged: {
            // A card unplugged and plugged in again: the server kills the
            // stream it can't move anywhere, and stays up.
            const auto module = pulse.module_of_sink(PulseServer::SINK);
            ASSERT_TRUE(module);
            cut = SteadyClock::now();
            ASSERT_TRUE(pulse.pactl({"unload-module", *module}));
            stopped = rec->recording().last_heard_before(cut);
            ASSERT_TRUE(stopped);
            watch->run_for(2);
            ASSERT_TRUE(pulse.load_sink(PulseServer::SINK));
            sink_back = SteadyClock::now();
            after = pulse.record();
            ASSERT_TRUE(after);
            break;
        }
        case Outage::sink_suspended:
            ASSERT_TRUE(pulse.pactl({"suspend-sink", PulseServer::SINK, "1"}));
            watch->run_for(10);
            ASSERT_TRUE(pulse.pactl({"suspend-sink", PulseServer::SINK, "0"}));
            break;
    }
    auto back = SteadyClock::now();
    auto chosen_until = back;
    if (c.paused) {
        watch->run_for(2.5);
        EXPECT_FALSE(after->recording().first_heard_after(back)) << "sound while paused";
        chosen_until = SteadyClock::now();
        ASSERT_NO_FATAL_FAILURE(press_and_see(" ", "[PLAYING]"));
        back = SteadyClock::now();
    }
    const auto resumed = wait_first_heard(after->recording(), sink_back && !c.paused ? *sink_back : back);
    ASSERT_TRUE(resumed) << "the sound never came back";
    EXPECT_NEAR(resumed->position, stopped->position, RESUME_TOLERANCE) << "where the sound resumed";
    if (sink_back && !c.paused) {
        EXPECT_LE(std::chrono::duration<double>(resumed->at - *sink_back).count(), SINK_RETURN_TO_SOUND)
            << "from the sink's return to sound";
    }
    expect_timer_held(after_seconds(cut, 1.5), back, stopped->position);
    watch->run_until([&] { return SteadyClock::now() > after_seconds(resumed->at, 0.5); }, 1);
    ASSERT_NO_FATAL_FAILURE(expect_shown_as_heard(after->recording(), 3));
    expect_track_and_badge(chosen_from, chosen_until, badge);
    expect_frame_rate(after_seconds(started, 1.5), SteadyClock::now());
    expect_quit_at_once();
}

const OutageCase kOutages[] = {
    {"KilledMp3Playing", "mp3", false, Outage::killed},
    {"KilledMp3Paused", "mp3", true, Outage::killed},
    {"KilledM4aPlaying", "m4a", false, Outage::killed},
    {"KilledM4aPaused", "m4a", true, Outage::killed},
    {"SinkUnloadedAnotherMadeDefault", "mp3", false, Outage::sink_unloaded},
    {"OnlySinkReplugged", "mp3", false, Outage::only_sink_replugged},
    {"OnlySinkRepluggedPaused", "mp3", true, Outage::only_sink_replugged},
    {"SinkSuspendedTenSeconds", "mp3", false, Outage::sink_suspended},
};

INSTANTIATE_TEST_SUITE_P(Outages, ServerOutage, ::testing::ValuesIn(kOutages),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A sound server that starts only after the player, as at login.
TEST_F(SoundServer, AServerThatStartsAfterThePlayerIsPlayedOn) {
    ASSERT_NO_FATAL_FAILURE(start_playing("mp3"));
    watch->run_for(2);
    expect_timer_held(played, SteadyClock::now(), 0);
    if (const std::string why = bring_up(); !why.empty()) GTEST_SKIP() << why;
    const auto up = SteadyClock::now();
    const auto first = wait_first_heard(rec->recording(), up);
    ASSERT_TRUE(first) << "the player never played on the server that came up";
    EXPECT_NEAR(first->position, 0, RESUME_TOLERANCE) << "the track did not start at its start";
    watch->run_until([&] { return SteadyClock::now() > after_seconds(first->at, 0.5); }, 1);
    ASSERT_NO_FATAL_FAILURE(expect_shown_as_heard(rec->recording(), 3));
    expect_track_and_badge(played, SteadyClock::now(), "[PLAYING]");
    expect_frame_rate(after_seconds(started, 1.5), SteadyClock::now());
    expect_quit_at_once();
}

// ---- The output let go while nothing is heard -------------------------------

enum class Quiet { paused_at_start, paused, nothing_playable, no_tracks, muted };

struct IdleCase {
    const char* name;
    Quiet quiet;
    bool recorded;  // a recorder on the monitor keeps the sink from suspending: IDLE, not SUSPENDED
};
void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleOutput : public SoundServer, public ::testing::WithParamInterface<IdleCase> {
protected:
    // The sink's state as pactl tells it, looked at every 200 ms until `want`
    // says yes; the last state seen.
    std::string wait_sink(const std::function<bool(const std::string&)>& want, double timeout_s) {
        std::string state;
        auto next_look = SteadyClock::now();
        watch->run_until(
            [&] {
                if (SteadyClock::now() < next_look) return false;
                next_look = after_seconds(SteadyClock::now(), 0.2);
                state = pulse.sink_state().value_or("?");
                return want(state);
            },
            timeout_s);
        return state;
    }

    void launch_folder(Quiet quiet) {
        if (quiet == Quiet::nothing_playable) {
            std::ofstream(h.track("a_broken.mp3")) << std::string(4096, 'x');
        } else if (quiet != Quiet::no_tracks) {
            std::filesystem::copy_file(*fixtures / "sweep.mp3", h.track("a_sweep.mp3"));
        }
        auto env = pulse.player_env(player_env(h.home));
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        s = start_player(env);
        watch = std::make_unique<FrameWatch>(*s);
        started = SteadyClock::now();
        ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.fps >= 0 || !f.title.empty(); }, 10) ||
                    quiet == Quiet::no_tracks)
            << "no frame";
        shown = SteadyClock::now();
    }
};

// Paused, stopped at the end of what can be played, or with nothing to play:
// the player lets its output go, so the server can suspend the sink; Space
// brings the sound back at once, where it paused. Muted, it plays on.
TEST_P(IdleOutput, TheSinkGoesIdleAndSpaceBringsTheSoundBackWhereItPaused) {
    const IdleCase& c = GetParam();
    if (std::string why = pulse.start(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(pulse.suspend_when_idle(1)) << "module-suspend-on-idle did not load";
    if (c.recorded) {
        rec = pulse.record();
        ASSERT_TRUE(rec) << "parec did not record the null sink's monitor";
    }
    ASSERT_TRUE(pulse.admit_players());
    ASSERT_NO_FATAL_FAILURE(launch_folder(c.quiet));

    std::optional<Heard> stopped;
    SteadyTime paused_at = SteadyClock::now();
    switch (c.quiet) {
        case Quiet::paused_at_start:
        case Quiet::no_tracks:
            break;
        case Quiet::nothing_playable:
            s->send(" ");  // tries every track, then stops, paused
            break;
        case Quiet::paused:
        case Quiet::muted:
            ASSERT_NO_FATAL_FAILURE(press_and_see(" ", "[PLAYING]"));
            if (rec) {
                ASSERT_NO_FATAL_FAILURE(wait_heard_past(rec->recording(), 2.5));
            } else {
                watch->run_for(2.5);
            }
            if (c.quiet == Quiet::muted) {
                ASSERT_NO_FATAL_FAILURE(press_and_see("m", "[MUTED]"));
                break;
            }
            ASSERT_NO_FATAL_FAILURE(press_and_see(" ", "[PAUSED]"));
            paused_at = SteadyClock::now();
            break;
    }

    if (c.quiet == Quiet::muted) {
        // Muted is no silence the server should take for idle: the stream runs on.
        watch->run_for(0.5);
        const std::string state = wait_sink([](const std::string& st) { return st != "RUNNING"; }, 6);
        EXPECT_EQ(state, "RUNNING") << "the muted player's output was let go";
        expect_quit_at_once();
        return;
    }

    watch->run_for(0.5);
    const auto before = ask_position(*watch, bus);
    const std::string want = c.recorded ? "IDLE" : "SUSPENDED";
    const std::string state = wait_sink([&](const std::string& st) { return st == want; }, 8);
    EXPECT_EQ(state, want) << "the sink 8 s after nothing was heard";
    // What was sent before the pause has played out by now.
    if (rec && c.quiet == Quiet::paused) stopped = rec->recording().last_heard_before(SteadyClock::now());
    if (c.quiet == Quiet::no_tracks || c.quiet == Quiet::nothing_playable) {
        expect_frame_rate(after_seconds(started, 1.5), SteadyClock::now());
        expect_quit_at_once();
        return;
    }

    // Paused all along: neither the timer nor Position moved.
    const auto after = ask_position(*watch, bus);
    ASSERT_TRUE(before && after) << "Position could not be read";
    EXPECT_NEAR(after->seconds, before->seconds, 0.001) << "Position moved while paused";
    std::vector<std::string> moved;
    int held = -1;
    for (const SeenFrame& f : watch->between(after_seconds(paused_at, 0.3), SteadyClock::now())) {
        if (held < 0) held = f.elapsed;
        if (f.elapsed != held) moved.push_back("the timer went from " + std::to_string(held) + " to " + std::to_string(f.elapsed));
        if (f.badge != "[PAUSED]" && f.badge != "") moved.push_back("the badge changed to " + f.badge);
    }
    EXPECT_TRUE(moved.empty()) << first_of(moved);

    if (!rec) {
        rec = pulse.record();
        ASSERT_TRUE(rec) << "parec did not record the null sink's monitor";
    }
    const double expected = stopped ? stopped->position : before->seconds;
    const auto pressed = SteadyClock::now();
    ASSERT_NO_FATAL_FAILURE(press_and_see(" ", "[PLAYING]"));
    const auto resumed = wait_first_heard(rec->recording(), pressed, 3);
    ASSERT_TRUE(resumed) << "Space brought no sound back";
    EXPECT_LE(std::chrono::duration<double>(resumed->at - pressed).count(), 0.5) << "from Space to the sound";
    EXPECT_NEAR(resumed->position, expected, 0.05) << "where the sound resumed";
    watch->run_until([&] { return SteadyClock::now() > after_seconds(resumed->at, 0.5); }, 1);
    ASSERT_NO_FATAL_FAILURE(expect_shown_as_heard(rec->recording(), 2));
    EXPECT_EQ(pulse.sink_state().value_or("?"), "RUNNING");
    expect_frame_rate(after_seconds(started, 1.5), SteadyClock::now());
    expect_quit_at_once();
}

const IdleCase kIdle[] = {
    {"PausedAtStart", Quiet::paused_at_start, false},
    {"AfterAPauseRecorded", Quiet::paused, true},
    {"AfterAPause", Quiet::paused, false},
    {"NothingPlayable", Quiet::nothing_playable, false},
    {"NoTracks", Quiet::no_tracks, false},
    {"MutedIsNotIdle", Quiet::muted, true},
};

INSTANTIATE_TEST_SUITE_P(Quiet, IdleOutput, ::testing::ValuesIn(kIdle),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- Stopped by Ctrl-Z ---------------------------------------------------

struct StopCase {
    const char* name;
    bool paused;  // paused a moment before the stop, so not yet let go as idle
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedOutput : public SoundServer, public ::testing::WithParamInterface<StopCase> {};

// Nothing feeds the output while the player is stopped: it lets it go before
// the stop, so the server can suspend the sink (a headset can sleep), and
// `fg` brings the sound back where it stopped, playing or paused as it was.
TEST_P(StoppedOutput, CtrlZLetsTheSinkRestAndFgBringsTheSoundBackWhereItStopped) {
    const StopCase& c = GetParam();
    if (std::string why = pulse.start(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(pulse.suspend_when_idle(1)) << "module-suspend-on-idle did not load";
    rec = pulse.record();
    ASSERT_TRUE(rec) << "parec did not record the null sink's monitor";
    ASSERT_TRUE(pulse.admit_players());
    PtyOptions o;
    o.job_control = true;
    ASSERT_NO_FATAL_FAILURE(start_playing("mp3", o));
    ASSERT_NO_FATAL_FAILURE(wait_heard_past(rec->recording(), 2.5));
    if (c.paused) {
        ASSERT_NO_FATAL_FAILURE(press_and_see(" ", "[PAUSED]"));
        watch->run_for(0.5);
    }
    s->send("\x1a");
    ASSERT_TRUE(watch->run_until([&] { return process_state(s->pid()) == 'T'; }, 5)) << "not stopped";
    const auto stop = SteadyClock::now();
    // A recorder on the monitor keeps the sink from suspending: IDLE, not SUSPENDED.
    std::string state;
    auto next_look = stop;
    watch->run_until(
        [&] {
            if (SteadyClock::now() < next_look) return false;
            next_look = after_seconds(SteadyClock::now(), 0.2);
            state = pulse.sink_state().value_or("?");
            return state != "RUNNING";
        },
        8);
    EXPECT_EQ(state, "IDLE") << "the sink 8 s after the stop";
    const auto stopped = rec->recording().last_heard_before(SteadyClock::now());
    ASSERT_TRUE(stopped) << "nothing was heard before the stop";
    watch->run_for(0.5);

    ::kill(s->pid(), SIGCONT);
    auto back = SteadyClock::now();
    if (c.paused) {
        watch->run_for(1.5);
        EXPECT_FALSE(rec->recording().first_heard_after(back)) << "sound while paused";
        ASSERT_NO_FATAL_FAILURE(press_and_see(" ", "[PLAYING]"));
        back = SteadyClock::now();
    }
    const auto resumed = wait_first_heard(rec->recording(), back, 3);
    ASSERT_TRUE(resumed) << "the sound never came back after the stop";
    EXPECT_LE(std::chrono::duration<double>(resumed->at - back).count(), 0.5) << "from the continue or Space to sound";
    EXPECT_NEAR(resumed->position, stopped->position, 0.1) << "where the sound resumed";
    watch->run_until([&] { return SteadyClock::now() > after_seconds(resumed->at, 0.5); }, 1);
    ASSERT_NO_FATAL_FAILURE(expect_shown_as_heard(rec->recording(), 2));
    expect_track_and_badge(back, SteadyClock::now(), "[PLAYING]");
    expect_quit_at_once();
}

const StopCase kStops[] = {{"Playing", false}, {"Paused", true}};

INSTANTIATE_TEST_SUITE_P(Stops, StoppedOutput, ::testing::ValuesIn(kStops),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- The driver stays the desktop's ------------------------------------------

// With no driver chosen, ALSA's default is a card whose output the test
// reads (a file). A player that found the server at start waits for it when
// it goes; one started with no server at all takes what SDL finds.
class KeptDriver : public SoundServer {
protected:
    std::string card = h.root / "card.raw";

    void write_asoundrc() const {
        std::ofstream(h.home + "/.asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << card
                                             << "\"\n  format \"raw\"\n}\n";
    }
    std::map<std::string, std::string> env_without_driver() const {
        auto env = pulse.player_env(player_env(h.home));
        env.erase("SDL_AUDIODRIVER");
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        return env;
    }
    std::uintmax_t card_bytes() const {
        std::error_code ec;
        const auto n = std::filesystem::file_size(card, ec);
        return ec ? 0 : n;
    }

    // Played on the server, which goes for 6 s and comes back: the card
    // takes nothing meanwhile, and the sound is back on the server.
    void expect_card_never_taken(const std::map<std::string, std::string>& env) {
        write_asoundrc();
        if (const std::string why = bring_up(); !why.empty()) GTEST_SKIP() << why;
        std::filesystem::copy_file(*fixtures / "sweep.mp3", h.track("a_sweep.mp3"));
        s = start_player(env);
        watch = std::make_unique<FrameWatch>(*s);
        started = SteadyClock::now();
        ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.title == "a_sweep"; }, 10));
        shown = SteadyClock::now();
        ASSERT_NO_FATAL_FAILURE(press_and_see(" ", "[PLAYING]"));
        played = SteadyClock::now();
        ASSERT_NO_FATAL_FAILURE(wait_heard_past(rec->recording(), 2));
        const auto stopped = rec->recording().last_heard_before(SteadyClock::now());
        ASSERT_TRUE(stopped);

        pulse.kill();
        watch->run_for(6);
        EXPECT_EQ(card_bytes(), 0u) << "the player took the card while the server was away";
        ASSERT_EQ(pulse.start(), "") << "the daemon did not start again";
        rec = pulse.record();
        ASSERT_TRUE(rec);
        ASSERT_TRUE(pulse.admit_players());
        const auto back = SteadyClock::now();
        const auto resumed = wait_first_heard(rec->recording(), back);
        ASSERT_TRUE(resumed) << "the sound never came back to the server";
        EXPECT_LE(std::chrono::duration<double>(resumed->at - back).count(), 1.0) << "from the server's return to sound";
        EXPECT_NEAR(resumed->position, stopped->position, RESUME_TOLERANCE) << "where the sound resumed";
        EXPECT_EQ(card_bytes(), 0u) << "the player took the card";
        expect_track_and_badge(played, SteadyClock::now(), "[PLAYING]");
        expect_quit_at_once();
    }
};

TEST_F(KeptDriver, WithNoServerAtStartTheCardIsPlayed) {
    write_asoundrc();
    std::filesystem::copy_file(*fixtures / "sweep.mp3", h.track("a_sweep.mp3"));
    s = start_player(env_without_driver());
    watch = std::make_unique<FrameWatch>(*s);
    ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.title == "a_sweep"; }, 10));
    s->send(" ");
    watch->run_until([&] { return card_bytes() > 100000; }, 5);
    EXPECT_GT(card_bytes(), 100000u) << "the control: ALSA's default did not take the sound";
    expect_quit_at_once();
}

TEST_F(KeptDriver, WhileTheServerIsAwayTheCardIsNeverTakenAndTheServerIsPlayedOnAgain) {
    expect_card_never_taken(env_without_driver());
}

// SDL takes an empty SDL_AUDIODRIVER for none, and so does the player.
TEST_F(KeptDriver, AnEmptyDriverVariableIsNoneAndTheCardIsNeverTaken) {
    auto env = env_without_driver();
    env["SDL_AUDIODRIVER"] = "";
    expect_card_never_taken(env);
}

// ---- Bad servers ----------------------------------------------------------

struct Census {
    std::size_t threads;
    std::size_t fds;
};
Census census(pid_t pid) { return {proc_entries(pid, "task"), proc_entries(pid, "fd")}; }

// A leak of one thread or descriptor per outage would pass several here.
void expect_no_leak(const Census& before, const Census& after) {
    EXPECT_LE(after.threads, before.threads + 1) << "threads: " << before.threads << " before, " << after.threads << " after";
    EXPECT_LE(after.fds, before.fds + 2) << "descriptors: " << before.fds << " before, " << after.fds << " after";
}

// A server that keeps its sockets open but answers nothing.
TEST_F(SoundServer, AStalledServerStopsNeitherTheFramesNorQ) {
    if (const std::string why = bring_up(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(start_playing("mp3"));
    ASSERT_NO_FATAL_FAILURE(wait_heard_past(rec->recording(), 2));
    const Census before = census(s->pid());
    const auto stalled = SteadyClock::now();
    const auto stopped = rec->recording().last_heard_before(stalled);
    ASSERT_TRUE(stopped);
    pulse.stop();
    watch->run_for(4);
    expect_frame_rate(stalled, SteadyClock::now());
    pulse.resume();
    const auto back = SteadyClock::now();

    const auto resumed = wait_first_heard(rec->recording(), back);
    ASSERT_TRUE(resumed) << "the sound never came back after the stall";
    EXPECT_NEAR(resumed->position, stopped->position, RESUME_TOLERANCE) << "where the sound resumed";
    watch->run_until([&] { return SteadyClock::now() > after_seconds(resumed->at, 0.5); }, 1);
    ASSERT_NO_FATAL_FAILURE(expect_shown_as_heard(rec->recording(), 2));
    expect_no_leak(before, census(s->pid()));
    expect_track_and_badge(played, SteadyClock::now(), "[PLAYING]");

    // Q while it stalls again.
    pulse.stop();
    watch->run_for(1.5);
    expect_quit_at_once();
    pulse.resume();
}

// A sink suspended under a playing stream never asks it for sound, so SDL's
// thread waits in the server's main loop and a close of the device, which
// waits for that thread, never returns by itself; a session manager
// restarting leaves a stream so. The player takes the device for gone and
// opens another all the same: its new stream is on the server while the
// sink is still suspended, and the frames never wait.
TEST_F(SoundServer, ACloseThatNeverReturnsHoldsNoOpenAfterIt) {
    if (const std::string why = bring_up(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(start_playing("mp3"));
    ASSERT_NO_FATAL_FAILURE(wait_heard_past(rec->recording(), 2));
    const auto first = pulse.sink_inputs();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u) << "the player's stream is not the one stream on the server";
    const auto suspended = SteadyClock::now();
    ASSERT_TRUE(pulse.pactl({"suspend-sink", PulseServer::SINK, "1"}));

    std::optional<std::vector<std::string>> inputs;
    const bool reopened = watch->run_until(
        [&] {
            inputs = pulse.sink_inputs();
            return inputs && inputs->size() == 1 && inputs->front() != first->front();
        },
        8);
    EXPECT_TRUE(reopened) << "no new stream within 8 s of the sink's suspension: "
                          << (inputs ? std::to_string(inputs->size()) : "?") << " stream(s)"
                          << (inputs && !inputs->empty() && inputs->front() == first->front() ? ", the first" : "");
    expect_frame_rate(suspended, SteadyClock::now());
    expect_track_and_badge(played, SteadyClock::now(), "[PLAYING]");
    ASSERT_TRUE(pulse.pactl({"suspend-sink", PulseServer::SINK, "0"}));
    const auto resumed = wait_first_heard(rec->recording(), SteadyClock::now());
    EXPECT_TRUE(resumed) << "the sound never came back once the sink ran again";
    expect_quit_at_once();
}

// A server that is gone and back every two seconds.
TEST_F(SoundServer, AFlappingServerLeaksNothingAndTheSoundSettlesWhereItStopped) {
    if (const std::string why = bring_up(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(start_playing("mp3"));
    ASSERT_NO_FATAL_FAILURE(wait_heard_past(rec->recording(), 2));
    const Census before = census(s->pid());
    const auto flapping = SteadyClock::now();
    std::vector<std::shared_ptr<SinkRecorder>> recorders = {rec};
    for (int i = 0; i < 7; ++i) {
        pulse.kill();
        watch->run_for(1);
        ASSERT_EQ(pulse.start(), "") << "the daemon did not start again";
        recorders.push_back(pulse.record());
        ASSERT_TRUE(recorders.back());
        ASSERT_TRUE(pulse.admit_players());
        if (i < 6) watch->run_for(0.9);
    }
    const auto settled = SteadyClock::now();
    expect_frame_rate(flapping, settled);

    // Where the sound last stopped: the latest sound of the earlier recordings.
    std::optional<Heard> stopped;
    for (std::size_t i = 0; i + 1 < recorders.size(); ++i)
        if (auto last = recorders[i]->recording().last_heard_before(settled); last && (!stopped || last->at > stopped->at))
            stopped = last;
    ASSERT_TRUE(stopped);
    rec = recorders.back();
    const auto resumed = wait_first_heard(rec->recording(), settled);
    ASSERT_TRUE(resumed) << "the sound never settled";
    EXPECT_NEAR(resumed->position, stopped->position, RESUME_TOLERANCE) << "where the sound resumed";
    watch->run_until([&] { return SteadyClock::now() > after_seconds(resumed->at, 0.5); }, 1);
    ASSERT_NO_FATAL_FAILURE(expect_shown_as_heard(rec->recording(), 2));
    watch->run_for(0.5);
    expect_no_leak(before, census(s->pid()));
    expect_track_and_badge(played, SteadyClock::now(), "[PLAYING]");

    // Q while it is gone.
    pulse.kill();
    watch->run_for(1);
    expect_quit_at_once();
}

}  // namespace
