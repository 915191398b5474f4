#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/mpris_rules.h"
#include "app/player.h"
#include "support/temp_dir.h"
#include "system/unique_fd.h"

namespace {

struct UriCase {
    const char* name;
    std::string path;
    std::string uri;
};

TEST(MprisFileUri, PercentEncodesEveryByteOutsideTheUnreservedSet) {
    const std::vector<UriCase> cases = {
        {"plain path", "/home/u/Musics/a.wav", "file:///home/u/Musics/a.wav"},
        {"unreserved marks stay", "/m/a-b_c.d~e.mp3", "file:///m/a-b_c.d~e.mp3"},
        {"space", "/m/Tone study.wav", "file:///m/Tone%20study.wav"},
        {"percent sign itself", "/m/100% pure.ogg", "file:///m/100%25%20pure.ogg"},
        {"reserved characters", "/m/a#b?c&d=e+f;g,h@i:j'k(l)!*$", "file:///m/a%23b%3Fc%26d%3De%2Bf%3Bg%2Ch%40i%3Aj%27k%28l%29%21%2A%24"},
        {"UTF-8 bytes, upper-case hex", "/m/Caf\xC3\xA9.flac", "file:///m/Caf%C3%A9.flac"},
        {"bytes that are not UTF-8", "/m/\xFF\xFE.mp3", "file:///m/%FF%FE.mp3"},
        {"control characters", "/m/a\x1b[2J\x07\n.wav", "file:///m/a%1B%5B2J%07%0A.wav"},
        {"backslash and quotes", "/m/a\\b\"c`.wav", "file:///m/a%5Cb%22c%60.wav"},
    };
    for (const UriCase& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.name;
}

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

}  // namespace
