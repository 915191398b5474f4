// The timer is what is heard, whatever the sound server holds: the real
// player on a real PulseAudio daemon, asked to hold 20 ms, the player's own
// 100 ms, or 500 ms ahead. parec records the null sink's monitor and the
// track is a sweep whose sound names its moment, so at each tick of the
// timer and at each MPRIS Position the test knows what was being heard.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/frame_watch.h"
#include "support/pulse_play.h"
#include "support/pulse_server.h"
#include "support/sweep_audio.h"

namespace {

constexpr double SWEEP_SECONDS = 30;
constexpr double TOLERANCE = 0.1;
// From the first sound: the player's first reading of the delay, and the
// buffer of a 500 ms stream filled.
constexpr double SETTLE_SECONDS = 2;

struct LatencyCase {
    const char* name;
    const char* format;
    const char* latency_ms;  // nullptr: unset, the player's own 100
};
void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class ServerLatencyE2e : public PlaysOnPulse<::testing::TestWithParam<LatencyCase>> {
protected:
    static void SetUpTestSuite() {
        if (fixtures) return;
        fixtures = std::make_unique<TempDir>("latency-sweeps");
        fixtures_made = encode_sweeps(fixtures->path(), SWEEP_SECONDS);
    }
    static inline std::unique_ptr<TempDir> fixtures;
    static inline bool fixtures_made = false;

    void SetUp() override {
        PlaysOnPulse::SetUp();
        ASSERT_TRUE(fixtures_made) << "ffmpeg could not encode the sweeps";
    }
};

// A tick of the timer to S arrives in the first frame showing S: by then S
// must have been heard, and at the frame before it not yet.
std::vector<std::string> tick_disagreements(const std::vector<SeenFrame>& frames, const Recording& heard,
                                            std::size_t& ticks) {
    std::vector<std::string> wrong;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const SeenFrame& before = frames[i - 1];
        const SeenFrame& tick = frames[i];
        if (!before.timed || !tick.timed || before.elapsed < 0 || tick.elapsed != before.elapsed + 1) continue;
        const auto heard_before = heard.heard_at(before.at);
        const auto heard_at_tick = heard.heard_at(tick.at);
        if (!heard_before || !heard_at_tick) continue;
        ++ticks;
        if (*heard_at_tick < tick.elapsed - TOLERANCE || *heard_before > tick.elapsed + TOLERANCE) {
            char line[160];
            std::snprintf(line, sizeof line, "the timer ticked to %d s while %.3f..%.3f s was heard", tick.elapsed,
                          *heard_before, *heard_at_tick);
            wrong.push_back(line);
        }
    }
    return wrong;
}

TEST_P(ServerLatencyE2e, TimerAndPositionFollowTheHeardPosition) {
    const LatencyCase& c = GetParam();
    if (const std::string why = bring_up(); !why.empty()) GTEST_SKIP() << why;
    std::filesystem::copy_file(*fixtures / (std::string("sweep.") + c.format),
                               h.track(std::string("sweep.") + c.format));
    auto env = pulse.player_env(player_env(h.home));
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    if (c.latency_ms) env["PULSE_LATENCY_MSEC"] = c.latency_ms;
    s = start_player(env);
    watch = std::make_unique<FrameWatch>(*s);
    ASSERT_TRUE(watch->run_until_frame([](const SeenFrame& f) { return f.title == "sweep"; }, 10)) << "no dashboard";
    const auto pressed = SteadyClock::now();
    s->send(" ");
    std::size_t from = rec->recording().bytes_at(pressed) / 4;
    std::optional<Heard> first;
    ASSERT_TRUE(watch->run_until([&] { return (first = rec->recording().first_heard_from(from)).has_value(); }, 8))
        << "no sound at the sink";
    watch->run_until([&] { return seconds_since(first->at) > SETTLE_SECONDS; }, SETTLE_SECONDS + 1);

    // Three steps of the sweep, three seconds apart: Position at each, and
    // every tick of the timer meanwhile.
    const auto compared_from = SteadyClock::now();
    std::vector<std::string> wrong;
    for (int step = 0; step < 3; ++step) {
        watch->run_for(3);
        const auto p = ask_position(*watch, bus);
        if (!p)
            wrong.push_back("Position could not be read");
        else if (auto why = position_disagreement(*p, rec->recording(), TOLERANCE))
            wrong.push_back(*why);
    }
    std::size_t ticks = 0;
    const auto tick_wrong = tick_disagreements(watch->between(compared_from, SteadyClock::now()), rec->recording(), ticks);
    wrong.insert(wrong.end(), tick_wrong.begin(), tick_wrong.end());
    EXPECT_GE(ticks, 6u) << "too few ticks of the timer compared with the sound";
    EXPECT_TRUE(wrong.empty()) << "shown against heard (within " << TOLERANCE << " s):" << first_of(wrong);
    EXPECT_TRUE(WIFEXITED(quit(*s)));
}

const LatencyCase kCases[] = {
    {"Mp3At20Ms", "mp3", "20"},
    {"Mp3AtThePlayersOwn100Ms", "mp3", nullptr},
    {"Mp3At500Ms", "mp3", "500"},
    {"M4aAt500Ms", "m4a", "500"},
};

INSTANTIATE_TEST_SUITE_P(Latencies, ServerLatencyE2e, ::testing::ValuesIn(kCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
