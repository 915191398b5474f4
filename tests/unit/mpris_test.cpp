#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <stdexcept>
#include <string>

#include "app/player.h"
#include "support/temp_dir.h"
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

}  // namespace
