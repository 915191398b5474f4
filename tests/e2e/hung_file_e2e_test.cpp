// A file that never answers may cost its own track, never the player: a
// track swapped for a FIFO after the scan (as a file on a share that stops
// answering blocks whoever opens it), or one whose every read stalls for
// 15 s. The frames keep their pace, N goes on past it, and Q ends the
// player at once with the terminal restored, on the bus or after the bus
// went away.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "support/disk_audio_session.h"
#include "support/session_bus.h"

namespace {

enum class Hang { fifo, stalled_reads, stalled_from_the_start };
enum class Bus { stays, goes_first };

struct HungCase {
    const char* name;
    Hang hang;
    Bus bus;
};
void PrintTo(const HungCase& c, std::ostream* os) { *os << c.name; }

auto titled(const std::string& title) {
    return [title](const std::string& f) { return now_playing_title(f) == title; };
}

class HungFile : public ::testing::TestWithParam<HungCase> {};

TEST_P(HungFile, CostsItsTrackButNeverTheFramesOrTheQuit) {
    const HungCase& c = GetParam();
    PlayerHome h;
    PrivateSessionBus bus;
    write_tone_wav(h.track("a.wav"), 440, 30, 0.3);
    write_tone_wav(h.track("b.wav"), 550, 30, 0.3);
    write_tone_wav(h.track("c.wav"), 660, 30, 0.3);
    const std::string trigger = h.root / "stall-now";
    auto env = disk_audio_env(h);
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    if (c.hang != Hang::fifo) {
        env["LD_PRELOAD"] = ORVANE_STALL_READS;
        env["STALL_READS_FILE"] = "b.wav";
        // From the start, the length probe is the first to read b.
        if (c.hang == Hang::stalled_reads) env["STALL_READS_WHEN"] = trigger;
        // A sanitizer build's runtime would refuse to come after the preloaded library.
#ifdef __SANITIZE_ADDRESS__
        env["ASAN_OPTIONS"] += env["ASAN_OPTIONS"].empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
#endif
        env["STALL_READS_MS"] = "15000";
        env["STALL_READS_EVERY_MS"] = "0";
    }
    auto s = start_player(env);
    ASSERT_TRUE(wait_frame(*s, titled("a"), 10));
    ASSERT_TRUE(wait_for_name({s.get()}, bus, "org.mpris.MediaPlayer2.orvane"));
    s->read_for(0.5);  // the lengths probed

    // After the scan, b stops answering; N onto it has its tags asked for.
    if (c.hang == Hang::fifo) {
        std::filesystem::remove(h.track("b.wav"));
        ASSERT_EQ(::mkfifo(h.track("b.wav").c_str(), 0600), 0);
    } else if (c.hang == Hang::stalled_reads) {
        std::ofstream(trigger).put('\n');
    }
    Timeline line(*s, h.output);
    s->send("n");
    ASSERT_GE(line.run_until(titled("b"), 3), 0) << "N did not show b";
    line.run_for(1.0);
    s->send("n");
    ASSERT_GE(line.run_until(titled("c"), 3), 0) << "N did not go on past b";
    line.run_for(0.5);
    if (c.bus == Bus::goes_first) {
        bus.kill();
        line.run_for(1.0);
    }
    EXPECT_LE(Timeline::longest_gap(line.frame_times, 0, line.now()), 0.3) << "a frame waited on the file";
    EXPECT_GE(line.frames_between(line.now() - 0.9, line.now()), 20u) << "about 30 frames a second";

    const auto pressed = SteadyClock::now();
    const int status = quit(*s);
    const double took = seconds_since(pressed);
    std::printf("%s: Q to exit %.3f s\n", c.name, took);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_LE(took, 1.0) << "Q waited on the file";
    EXPECT_TRUE(ends_with(s->screen_text(), CLOSING));
    EXPECT_TRUE(same_attrs(s->initial_attrs(), s->current_attrs()));
}

const HungCase kHung[] = {
    {"Fifo", Hang::fifo, Bus::stays},
    {"FifoAfterTheBusWent", Hang::fifo, Bus::goes_first},
    {"StalledReads", Hang::stalled_reads, Bus::stays},
    {"StalledReadsAfterTheBusWent", Hang::stalled_reads, Bus::goes_first},
    {"StalledFromTheStartWithoutABus", Hang::stalled_from_the_start, Bus::goes_first},
};
INSTANTIATE_TEST_SUITE_P(Track, HungFile, ::testing::ValuesIn(kHung),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
