// The stream's delay as the sound server tells it: a real PulseAudio daemon
// on a private socket, our own stream opened on it through SDL's pulseaudio
// driver as the player opens its own, at the latencies a user may ask for;
// and servers that are not there, never answer, stall or die.

#include <gtest/gtest.h>
#include <SDL.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "playback/server_latency.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// The environment a player gets, set in this process for the client
// library and SDL, and taken back after.
class ClientEnvironment {
public:
    explicit ClientEnvironment(const std::map<std::string, std::string>& env) {
        for (const auto& [k, v] : env) {
            const char* old = std::getenv(k.c_str());
            saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
            ::setenv(k.c_str(), v.c_str(), 1);
        }
    }
    ~ClientEnvironment() {
        for (const auto& [k, v] : saved_)
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
    }
    ClientEnvironment(const ClientEnvironment&) = delete;
    ClientEnvironment& operator=(const ClientEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

void tone(void* phase_ptr, Uint8* stream, int len) {
    auto& phase = *static_cast<double*>(phase_ptr);
    auto* out = reinterpret_cast<Sint16*>(stream);
    for (int i = 0; i + 1 < len / 2; i += 2) {
        const auto v = static_cast<Sint16>(8000 * std::sin(phase));
        out[i] = out[i + 1] = v;
        phase += 2 * M_PI * 440 / 44100;
    }
}

// A stream of this process on the server, opened as the player's is: SDL's
// pulseaudio driver, 44100 Hz stereo, 2048-frame buffers, playing a tone.
class SdlStream {
public:
    SdlStream() {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;
        SDL_AudioSpec want{};
        want.freq = 44100;
        want.format = AUDIO_S16SYS;
        want.channels = 2;
        want.samples = 2048;
        want.callback = tone;
        want.userdata = &phase_;
        id_ = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
        if (id_ != 0) SDL_PauseAudioDevice(id_, 0);
    }
    ~SdlStream() {
        if (id_ != 0) SDL_CloseAudioDevice(id_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    SdlStream(const SdlStream&) = delete;
    SdlStream& operator=(const SdlStream&) = delete;
    bool open() const { return id_ != 0; }
    std::string driver() const {
        const char* d = SDL_GetCurrentAudioDriver();
        return d ? d : "";
    }

private:
    SDL_AudioDeviceID id_ = 0;
    double phase_ = 0;
};

class ServerLatencyTest : public ::testing::Test {
protected:
    // The daemon with parec on its sink's monitor, as the end-to-end tests run it.
    std::string bring_up() { return start_recorded(pulse, rec); }
    std::map<std::string, std::string> env(const std::string& latency_ms) const {
        auto e = pulse.player_env({});
        e["PULSE_LATENCY_MSEC"] = latency_ms;
        return e;
    }
    PulseServer pulse;
    std::shared_ptr<SinkRecorder> rec;
};

// The readings of a stream that has settled, the median of several, so one
// caught just before a refill does not decide.
std::optional<double> settled_delay(ServerLatency& server) {
    std::vector<double> readings;
    for (int i = 0; i < 9; ++i) {
        std::this_thread::sleep_for(50ms);
        if (auto d = server.stream_delay(2s)) readings.push_back(*d);
    }
    if (readings.size() < 5) return std::nullopt;
    std::sort(readings.begin(), readings.end());
    return readings[readings.size() / 2];
}

// What the server holds grows with what the stream asked for, over a range
// of 25 to one, and never exceeds it by more than one of the device's 46 ms
// buffers. (PulseAudio grants the target in part: with a null sink recorded
// at 10 ms, 500 asked holds about 270 ms. That this is the delay heard, the
// end-to-end tests show.)
TEST_F(ServerLatencyTest, TheDelayReadFollowsWhatTheStreamAskedFor) {
    if (const std::string why = bring_up(); !why.empty()) GTEST_SKIP() << why;
    std::vector<double> delays;
    for (const int asked_ms : {20, 100, 500}) {
        SCOPED_TRACE("PULSE_LATENCY_MSEC=" + std::to_string(asked_ms));
        const ClientEnvironment client(env(std::to_string(asked_ms)));
        const SdlStream stream;
        ASSERT_TRUE(stream.open()) << SDL_GetError();
        ASSERT_EQ(stream.driver(), "pulseaudio");
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 2 * asked_ms));  // the buffer fills
        auto server = ServerLatency::connect(5s);
        ASSERT_TRUE(server) << "no connection to the daemon";
        const auto delay = settled_delay(*server);
        ASSERT_TRUE(delay) << "no reading of our stream";
        EXPECT_GT(*delay, 0.005);
        EXPECT_LE(*delay, asked_ms / 1000.0 + 0.05);
        delays.push_back(*delay);
    }
    EXPECT_GT(delays[1], delays[0] + 0.02) << "100 ms asked against 20";
    EXPECT_GT(delays[2], delays[1] + 0.1) << "500 ms asked against 100";
}

TEST_F(ServerLatencyTest, NothingWithoutAStreamOfOursOrOnceTheServerHasGone) {
    if (const std::string why = bring_up(); !why.empty()) GTEST_SKIP() << why;
    const ClientEnvironment client(env("100"));
    auto server = ServerLatency::connect(5s);
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->stream_delay(2s)) << "a delay with no stream of ours";

    const SdlStream stream;
    ASSERT_TRUE(stream.open()) << SDL_GetError();
    std::optional<double> delay;
    const auto until = SteadyClock::now() + 10s;
    while (!delay && SteadyClock::now() < until) {
        std::this_thread::sleep_for(20ms);
        delay = server->stream_delay(2s);
    }
    EXPECT_TRUE(delay) << "our stream was never found";

    pulse.kill();
    const auto asked = SteadyClock::now();
    EXPECT_FALSE(server->stream_delay(2s));
    EXPECT_LT(seconds_since(asked), 2.5);
    EXPECT_FALSE(server->connected());
    EXPECT_FALSE(ServerLatency::connect(1s)) << "a connection to a server that is gone";
}

// Every call returns within its timeout, whatever the server does.
TEST_F(ServerLatencyTest, AServerThatNeverAnswersCostsNoMoreThanTheTimeout) {
    constexpr auto TIMEOUT = 300ms;
    constexpr double SLACK = 1.5;  // a loaded machine's scheduling

    // A socket that takes the connection and says nothing: the kernel
    // completes it from the backlog, and no one ever reads.
    const TempDir dir("silent");
    const std::string path = dir / "native";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    {
        const ClientEnvironment client(std::map<std::string, std::string>{{"PULSE_SERVER", "unix:" + path}});
        const auto asked = SteadyClock::now();
        EXPECT_FALSE(ServerLatency::connect(TIMEOUT)) << "a connection to a silent socket";
        EXPECT_LT(seconds_since(asked), 0.3 + SLACK);
    }
    ::close(listener);

    // No one at the address.
    {
        const ClientEnvironment client(std::map<std::string, std::string>{{"PULSE_SERVER", "unix:" + std::string(dir / "nobody")}});
        const auto asked = SteadyClock::now();
        EXPECT_FALSE(ServerLatency::connect(TIMEOUT));
        EXPECT_LT(seconds_since(asked), 0.3 + SLACK);
    }

    // A real server that stops answering once connected, then carries on.
    if (const std::string why = bring_up(); !why.empty()) GTEST_SKIP() << why;
    const ClientEnvironment client(env("100"));
    const SdlStream stream;
    ASSERT_TRUE(stream.open()) << SDL_GetError();
    auto server = ServerLatency::connect(5s);
    ASSERT_TRUE(server);
    pulse.stop();
    const auto asked = SteadyClock::now();
    EXPECT_FALSE(server->stream_delay(TIMEOUT)) << "a reading from a stopped server";
    EXPECT_LT(seconds_since(asked), 0.3 + SLACK);
    pulse.resume();
    std::optional<double> delay;
    const auto until = SteadyClock::now() + 10s;
    while (!delay && SteadyClock::now() < until) delay = server->stream_delay(2s);
    EXPECT_TRUE(delay) << "no reading once the server answered again";
}

// What was asked, as the client library reads the setting: a whole number
// of milliseconds above zero; anything else asks nothing.
TEST(AskedLatency, ASettingTheClientLibraryTakesOrWhatIsAskedWithoutOne) {
    constexpr double WITHOUT = 0.046;
    const struct {
        const char* value;
        double seconds;
    } cases[] = {
        {nullptr, WITHOUT}, {"", WITHOUT},      {"100", 0.1},    {"20", 0.02},          {"500", 0.5},
        {"5000", 5.0},      {"0", WITHOUT},     {"junk", WITHOUT}, {"12ms", WITHOUT},   {"-5", WITHOUT},
        {" 100", WITHOUT},  {"60000", 10.0},    {"99999999999999999999999", 10.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(asked_latency_seconds(c.value, WITHOUT), c.seconds) << (c.value ? c.value : "(unset)");
}

// The watch starts from its fallback, reads only while the stream plays,
// and then says what the server holds.
TEST_F(ServerLatencyTest, TheWatchReadsWhileTheStreamPlaysAndFallsBackWithoutAServer) {
    {
        const ClientEnvironment client(std::map<std::string, std::string>{{"PULSE_SERVER", "unix:/nonexistent/orvane-test"}});
        StreamDelayWatch watch(0.123, 0.046);
        watch.set_playing(true);
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(watch.readings(), 0);
        EXPECT_DOUBLE_EQ(watch.seconds(), 0.123);
    }
    if (const std::string why = bring_up(); !why.empty()) GTEST_SKIP() << why;
    const ClientEnvironment client(env("500"));
    const SdlStream stream;
    ASSERT_TRUE(stream.open()) << SDL_GetError();
    // A refill of 0.2 s: each sound waits for what the buffer held after its
    // refill, a tenth more than a reading catches between refills.
    StreamDelayWatch watch(0.1, 0.2);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(watch.readings(), 0) << "read while the stream was said not to play";
    watch.set_playing(true);
    const auto until = SteadyClock::now() + 15s;
    while (watch.readings() < 3 && SteadyClock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_GE(watch.readings(), 3) << "no readings while playing";
    auto server = ServerLatency::connect(5s);
    ASSERT_TRUE(server);
    const auto direct = settled_delay(*server);
    ASSERT_TRUE(direct);
    EXPECT_NEAR(watch.seconds() - 0.1, *direct, 0.03) << "the watch against a reading of its own";
    EXPECT_GT(watch.seconds(), 0.15) << "still the fallback";
}

}  // namespace
