// The output device's machine: its moves and its decisions, without SDL.

#include "playback/device_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = DeviceClock;

// Well away from the clock's zero, so a start time that was never recorded would look like 100 s
// of idling and change the decisions.
const Clock::time_point T0 = Clock::time_point(100s);

// ---- Moves ----------------------------------------------------------------

enum class Move { begin_open, opened, open_failed, unpark, park, lose, release, close };

// One row of the move table: the steps that lead to a state, the move under test and its result.
// When applies is false, the test compares with the state before the move, so after only documents
// it.
struct MoveCase {
    const char* name;
    std::vector<Move> before;  // to reach the state
    Move move;
    bool applies;
    DeviceState after;
};
// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

// Turns a table entry into a call, with fixed arguments: no callbacks counted yet and time T0.
// close gives no result and is reported as applied.
bool apply(DeviceMachine& m, Move move) {
    switch (move) {
        case Move::begin_open: return m.begin_open();
        case Move::opened: return m.opened(0, T0);
        case Move::open_failed: return m.open_failed();
        case Move::unpark: return m.unpark(0, T0);
        case Move::park: return m.park(T0);
        case Move::lose: return m.lose();
        case Move::release: return m.release();
        case Move::close: m.close(); return true;
    }
    // Reached only by a value outside the enumeration; every named move returns above.
    return false;
}

class DeviceMoves : public ::testing::TestWithParam<MoveCase> {};

TEST_P(DeviceMoves, ApplyOnlyFromTheirStates) {
    const MoveCase& c = GetParam();
    DeviceMachine m;
    // Each preparing step must apply. A row with an impossible path therefore fails here, and not
    // later with a misleading state.
    for (Move step : c.before) ASSERT_TRUE(apply(m, step));
    const DeviceState was = m.state();
    EXPECT_EQ(apply(m, c.move), c.applies);
    // States are compared by name so that a failure prints readable text. Making one side a
    // std::string compares the characters.
    EXPECT_EQ(state_name(m.state()), std::string(state_name(c.applies ? c.after : was)));
}

using enum Move;
// A fresh machine is closed, so an empty list of steps starts there. Reading one row: begin_open
// leads to opening, opened to parked, unpark to playing, and then lose gives away. An opened
// device is always parked first and runs only after unpark.
const MoveCase kMoves[] = {
    {"FirstOpen", {}, begin_open, true, DeviceState::opening},
    {"OpenedIsParked", {begin_open}, opened, true, DeviceState::parked},
    {"FirstTryFailedIsAway", {begin_open}, open_failed, true, DeviceState::away},
    {"AwayOpenedIsParked", {begin_open, open_failed}, opened, true, DeviceState::parked},
    {"ParkedRuns", {begin_open, opened}, unpark, true, DeviceState::playing},
    {"PlayingParks", {begin_open, opened, unpark}, park, true, DeviceState::parked},
    {"PlayingLost", {begin_open, opened, unpark}, lose, true, DeviceState::away},
    {"ParkedLost", {begin_open, opened}, lose, true, DeviceState::away},
    {"ParkedLetGo", {begin_open, opened}, release, true, DeviceState::idle},
    {"IdleWoken", {begin_open, opened, release}, begin_open, true, DeviceState::opening},
    {"WokenOpenedIsParked", {begin_open, opened, release, begin_open}, opened, true, DeviceState::parked},
    {"AnyCloses", {begin_open, opened, unpark}, close, true, DeviceState::closed},
    // What does not apply changes nothing.
    {"PlayingIsNotLetGo", {begin_open, opened, unpark}, release, false, DeviceState::playing},
    {"OpenIsNotOpenedAgain", {begin_open, opened}, begin_open, false, DeviceState::parked},
    {"AwayIsNotWoken", {begin_open, open_failed}, begin_open, false, DeviceState::away},
    {"IdleIsNotLost", {begin_open, opened, release}, lose, false, DeviceState::idle},
    {"IdleDoesNotRun", {begin_open, opened, release}, unpark, false, DeviceState::idle},
    {"ClosedDoesNotPark", {}, park, false, DeviceState::closed},
    {"ParkedIsNotParkedAgain", {begin_open, opened}, park, false, DeviceState::parked},
    {"OpenNotFailedOnceOpen", {begin_open, opened}, open_failed, false, DeviceState::parked},
};
// The case names become part of the test names, so they must be unique within the table and hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, DeviceMoves, ::testing::ValuesIn(kMoves),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- What a look decides ----------------------------------------------------

// One look: how long after the start, the callbacks counted by then, whether SDL said stopped.
struct Look {
    // An offset from T0, not from the look before it.
    Clock::duration at;
    std::uint64_t callbacks;
    bool stopped = false;
    // False for a device that is not to be released however long it stays parked.
    bool restful = true;
};

struct LookCase {
    const char* name;
    bool playing;  // running since T0, else parked since T0
    std::vector<Look> looks;
    // Since earlier looks must all say stay, a case pins the moment of the decision from both
    // sides: not one look sooner, and exactly at the last.
    DeviceMove last;  // what the last look says; every earlier one says stay
};
void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

// Looks every 33 ms from `from` to `to`, the callbacks standing at `callbacks`.
std::vector<Look> quiet(Clock::duration from, Clock::duration to, std::uint64_t callbacks) {
    std::vector<Look> looks;
    // The step need not land on the end: from 125 ms to 1125 ms it makes 31 looks, the last at
    // 1115 ms.
    for (auto t = from; t <= to; t += 33ms) looks.push_back({t, callbacks});
    return looks;
}
// Takes the left list by value, so the joined result is a new vector and the inputs stay as they
// were.
std::vector<Look> operator+(std::vector<Look> a, const std::vector<Look>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DeviceLooks : public ::testing::TestWithParam<LookCase> {};

TEST_P(DeviceLooks, DecideOnlyAtTheLast) {
    const LookCase& c = GetParam();
    DeviceMachine m;
    ASSERT_TRUE(m.begin_open());
    // Opening parks the device at T0, which starts the idle count. A playing case then unparks at
    // the same instant with no callbacks counted.
    ASSERT_TRUE(m.opened(0, T0));
    if (c.playing) {
        ASSERT_TRUE(m.unpark(0, T0));
    }
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
        const Look& l = c.looks[i];
        const DeviceMove move = m.look({l.stopped, l.callbacks, T0 + l.at, l.restful});
        const DeviceMove want = i + 1 == c.looks.size() ? c.last : DeviceMove::stay;
        // Stops at the first wrong look, since each look builds on what the machine remembers from
        // the ones before. The casts give a failure plain numbers to print.
        ASSERT_EQ(static_cast<int>(move), static_cast<int>(want)) << "look " << i << " at " << (l.at / 1ms) << " ms";
    }
}

// In QuietForASecondIsGone the callbacks last move at 92 ms. The look at 1082 ms is 990 ms later
// and must stay; the one at 1115 ms is 1023 ms later and gives up. FewLooksOverASecondStay waits
// far longer but has only three quiet looks. ParkedNeverStalls has 88 looks without a callback,
// yet ends before the 3 s that would release the device.
const LookCase kLooks[] = {
    {"StoppedIsGoneAtOnce", true, {{10ms, 0, true}}, DeviceMove::go_away},
    {"StoppedWhileParkedIsGoneToo", false, {{10ms, 0, true}}, DeviceMove::go_away},
    {"MovingCallbacksStay", true, {{46ms, 1}, {92ms, 2}, {138ms, 3}, {2s, 40}}, DeviceMove::stay},
    // Two moves, then a second and 30 looks without any.
    {"QuietForASecondIsGone", true, std::vector<Look>{{46ms, 1}, {92ms, 2}} + quiet(125ms, 1125ms, 2),
     DeviceMove::go_away},
    // Before the server has begun to play a stream, its callbacks may stand.
    {"QuietBeforeTwoMovesStays", true, std::vector<Look>{{46ms, 1}} + quiet(80ms, 3s, 1), DeviceMove::stay},
    // A stopped and continued player: long between looks, but few of them.
    {"FewLooksOverASecondStay", true, {{46ms, 1}, {92ms, 2}, {1500ms, 2}, {3s, 2}, {5s, 2}}, DeviceMove::stay},
    {"ParkedIsLetGoAfterThreeSeconds", false, quiet(0ms, 2990ms, 0) + std::vector<Look>{{3s, 0}},
     DeviceMove::release},
    {"ParkedNotYet", false, quiet(0ms, 2990ms, 0), DeviceMove::stay},
    // SDL's disk and dummy drivers: nothing behind them rests.
    {"ParkedOnAFileIsKept", false, std::vector<Look>{{3s, 0, false, false}, {60s, 0, false, false}}, DeviceMove::stay},
    // A parked device takes no sound by design: that is no stall.
    {"ParkedNeverStalls", false, quiet(0ms, 2900ms, 5), DeviceMove::stay},
};
INSTANTIATE_TEST_SUITE_P(Table, DeviceLooks, ::testing::ValuesIn(kLooks),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Parking again starts the idle count again; running in between resets the stall watch.
TEST(DeviceMachine, TheIdleCountStartsAtEachPark) {
    DeviceMachine m;
    ASSERT_TRUE(m.begin_open());
    ASSERT_TRUE(m.opened(0, T0));
    // Two seconds parked is still below the limit of three.
    EXPECT_EQ(m.look({false, 0, T0 + 2s, true}), DeviceMove::stay);
    ASSERT_TRUE(m.unpark(0, T0 + 2s));
    ASSERT_TRUE(m.park(T0 + 2500ms));
    // Five seconds have passed since the first park but only 2.5 s since the second, at 2500 ms. A
    // count that was not restarted would release here.
    EXPECT_EQ(m.look({false, 10, T0 + 5s, true}), DeviceMove::stay);
    // Exactly 3 s after the second park: the limit itself already releases.
    EXPECT_EQ(m.look({false, 10, T0 + 5500ms, true}), DeviceMove::release);
}

// The looks report the device as stopped, which sends a parked or playing one away. While closed
// or opening there is no device to lose, so the machine stays, even after 10 s.
TEST(DeviceMachine, LooksAtADeviceNotOpenDecideNothing) {
    DeviceMachine m;
    EXPECT_EQ(m.look({true, 0, T0, true}), DeviceMove::stay);
    ASSERT_TRUE(m.begin_open());
    EXPECT_EQ(m.look({true, 0, T0 + 10s, true}), DeviceMove::stay);
    EXPECT_EQ(m.state(), DeviceState::opening);
}

// ---- When to try the server again -------------------------------------------

struct RetryCase {
    const char* name;
    // In order: whether the socket is watched, whether it answers, and how long ago the last try
    // was.
    RetrySight seen;
    bool open;
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class Retry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(Retry, OpensWhenItShould) { EXPECT_EQ(open_now(GetParam().seen), GetParam().open); }

// The rows bracket three waits. An unwatched server is tried at 1 s but not at 900 ms, whatever
// the socket says. A watched one that answers is tried at 250 ms but not at 100 ms. A watched one
// that stays silent is tried at 30 s but not at 20 s.
const RetryCase kRetries[] = {
    {"UnwatchedEverySecond", {false, false, 1s}, true},
    {"UnwatchedNotSooner", {false, false, 900ms}, false},
    {"UnwatchedIgnoresTheSocket", {false, true, 500ms}, false},
    {"WatchedAnswersSoon", {true, true, 250ms}, true},
    {"WatchedAnswersButJustTried", {true, true, 100ms}, false},
    {"WatchedSilentWaits", {true, false, 20s}, false},
    {"WatchedSilentTriesNowAndThen", {true, false, 30s}, true},
};
INSTANTIATE_TEST_SUITE_P(Table, Retry, ::testing::ValuesIn(kRetries),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Only bounds are checked, not exact intervals: at most 100 ms between looks at a watched socket,
// at least 1 s without one.
TEST(Retry, AWatchedSocketIsKnockedOnOftenAndAnUnwatchedOneRarely) {
    EXPECT_LE(next_look(true), DeviceClock::duration(100ms));
    EXPECT_GE(next_look(false), DeviceClock::duration(1s));
}

// ---- Which socket, which driver ----------------------------------------------

struct SocketCase {
    const char* name;
    // This and the next two stand for environment settings, with nullptr for one that is not set.
    const char* pulse_server;
    const char* runtime_path;
    const char* xdg_runtime;
    // Holds no value when there is no local socket path that could be watched.
    std::optional<std::string> socket;
};
void PrintTo(const SocketCase& c, std::ostream* os) { *os << c.name; }

class PulseSocket : public ::testing::TestWithParam<SocketCase> {};

TEST_P(PulseSocket, IsTheOneLibpulseWouldUse) {
    const SocketCase& c = GetParam();
    EXPECT_EQ(pulse_socket(c.pulse_server, c.runtime_path, c.xdg_runtime), c.socket);
}

// A named server wins over the runtime path, and that over the session's folder. " unix:/a/native
// tcp:host" loses its leading blank, then everything after the first entry, then the "unix:"
// prefix. A server that names no local path gives no socket and does not fall back to the
// session's, even when that is set. An empty string counts as unset, but one of blanks does not.
const SocketCase kSockets[] = {
    {"TheSessionsByDefault", nullptr, nullptr, "/run/user/1000", "/run/user/1000/pulse/native"},
    {"ARuntimePathBeforeTheSessions", nullptr, "/tmp/p", "/run/user/1000", "/tmp/p/native"},
    {"AServerNamedUnix", "unix:/tmp/x/native", nullptr, "/run/user/1000", "/tmp/x/native"},
    {"AServerNamedByItsPath", "/tmp/x/native", nullptr, nullptr, "/tmp/x/native"},
    {"TheFirstOfAList", " unix:/a/native tcp:host", nullptr, nullptr, "/a/native"},
    {"AMachineIdBeforeIt", "{0123abcd}unix:/a/native", nullptr, nullptr, "/a/native"},
    {"TcpIsNotWatched", "tcp:localhost:4713", nullptr, "/run/user/1000", std::nullopt},
    {"AHostIsNotWatched", "otherhost", nullptr, "/run/user/1000", std::nullopt},
    {"EmptyIsUnset", "", "", "/run/user/1000", "/run/user/1000/pulse/native"},
    {"NothingToTell", nullptr, nullptr, nullptr, std::nullopt},
    {"BlanksOnly", "   ", nullptr, "/r", std::nullopt},
    {"AnUnclosedMachineId", "{0123", nullptr, "/r", std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Table, PulseSocket, ::testing::ValuesIn(kSockets),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// The first argument wins unless it is null or empty, then the second is used. When both are
// missing the result is an empty name, not an error.
TEST(Driver, TheUsersChoiceThenTheFirstOpenedThenWhateverSdlFinds) {
    EXPECT_EQ(driver_for_reopen("alsa", "pulseaudio"), "alsa");
    EXPECT_EQ(driver_for_reopen(nullptr, "pulseaudio"), "pulseaudio");
    EXPECT_EQ(driver_for_reopen("", "pipewire"), "pipewire");
    EXPECT_EQ(driver_for_reopen(nullptr, ""), "");
}

}  // namespace
