// The timer is the sound: the wall clock jumping an hour forward or ten
// minutes back (libfaketime re-reading its timestamp file on every call, the
// monotonic clock left alone), and the player stopped by Ctrl-Z or SIGSTOP
// and continued, move neither the timer, the progress bar nor MPRIS Position
// away from what is heard. The real player plays a sweep on SDL's disk
// driver, whose output file grows in real time, so the sweep's moment at the
// file's end is the moment heard.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/frame_watch.h"
#include "support/processes.h"
#include "support/sweep_audio.h"

namespace {

constexpr double SWEEP_SECONDS = 30;
constexpr double SHOWN_TOLERANCE = 0.25;

// libfaketime's preload library for programs with threads, where Debian puts it.
std::string faketime_library() {
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec)) {
        const auto lib = dir.path() / "faketime" / "libfaketimeMT.so.1";
        if (std::filesystem::exists(lib, ec)) return lib.string();
    }
    return {};
}

// The offset libfaketime adds to the wall clock, replaced in one rename so
// that no read sees half a line.
void set_clock_offset(const std::string& file, const std::string& offset) {
    const std::string staging = file + ".new";
    std::ofstream(staging) << offset << "\n";
    std::filesystem::rename(staging, file);
}

enum class Disturbance { wall_clock, ctrl_z, sigstop };

struct ClockCase {
    const char* name;
    Disturbance disturbance;
    const char* offset = "";  // the wall clock's new offset, for a jump
};
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class SoundClock : public ::testing::TestWithParam<ClockCase> {
protected:
    static void SetUpTestSuite() {
        if (fixtures) return;
        fixtures = std::make_unique<TempDir>("sweeps");
        fixtures_made = encode_sweeps(fixtures->path(), SWEEP_SECONDS);
    }
    static inline std::unique_ptr<TempDir> fixtures;
    static inline bool fixtures_made = false;
};

TEST_P(SoundClock, TimerProgressAndPositionStayWithTheSound) {
    const ClockCase& c = GetParam();
    ASSERT_TRUE(fixtures_made) << "ffmpeg could not encode the sweep";
    PlayerHome h;
    PrivateSessionBus bus;
    std::filesystem::copy_file(*fixtures / "sweep.mp3", h.track("a_sweep.mp3"));
    auto env = disk_audio_env(h);
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    const std::string offset_file = h.root / "faketime";
    PtyOptions o;
    if (c.disturbance == Disturbance::wall_clock) {
        const std::string lib = faketime_library();
        if (lib.empty()) GTEST_SKIP() << "libfaketime is not installed (scripts/setup.sh all installs faketime)";
        set_clock_offset(offset_file, "+0");
        env["LD_PRELOAD"] = lib;
        env["FAKETIME_TIMESTAMP_FILE"] = offset_file;
        env["FAKETIME_NO_CACHE"] = "1";             // the file is read again on every call
        env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";  // only the wall clock jumps
        // A sanitizer's runtime wants to be the first library; here it comes second.
        if (env.count("ASAN_OPTIONS")) env["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    } else {
        o.job_control = true;
    }
    auto s = start_player(env, o);
    FrameWatch watch(*s);
    ASSERT_TRUE(watch.run_until_frame([](const SeenFrame& f) { return f.title == "a_sweep"; }, 10)) << "no dashboard";
    s->send(" ");
    ASSERT_TRUE(watch.run_until_frame([](const SeenFrame& f) { return f.badge == "[PLAYING]"; }, 3));
    const Recording heard(h.output);
    ASSERT_TRUE(watch.run_until(
        [&] {
            const auto p = heard.heard_now();
            return p && *p >= 1;
        },
        5))
        << "the sweep was not heard";
    {
        SCOPED_TRACE("before");
        ASSERT_NO_FATAL_FAILURE(expect_shown_as_heard(watch, bus, heard, 1.5, SHOWN_TOLERANCE));
    }

    switch (c.disturbance) {
        case Disturbance::wall_clock:
            set_clock_offset(offset_file, c.offset);
            break;
        case Disturbance::ctrl_z:
        case Disturbance::sigstop:
            if (c.disturbance == Disturbance::ctrl_z)
                s->send("\x1a");
            else
                ::kill(s->pid(), SIGSTOP);
            ASSERT_TRUE(watch.run_until([&] { return process_state(s->pid()) == 'T'; }, 5)) << "not stopped";
            watch.run_for(2);
            ::kill(s->pid(), SIGCONT);
            ASSERT_TRUE(watch.run_until_frame([](const SeenFrame& f) { return f.elapsed >= 0; }, 5))
                << "no dashboard after continuing";
            break;
    }
    {
        SCOPED_TRACE("after");
        ASSERT_NO_FATAL_FAILURE(expect_shown_as_heard(watch, bus, heard, 3, SHOWN_TOLERANCE));
    }
    const int status = quit(*s);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

INSTANTIATE_TEST_SUITE_P(Disturbances, SoundClock,
                         ::testing::Values(ClockCase{"WallClockOneHourForward", Disturbance::wall_clock, "+3600"},
                                           ClockCase{"WallClockTenMinutesBack", Disturbance::wall_clock, "-600"},
                                           ClockCase{"CtrlZThenContinue", Disturbance::ctrl_z},
                                           ClockCase{"SigstopThenSigcont", Disturbance::sigstop}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
