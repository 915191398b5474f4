#pragma once

// A private session bus for one test or benchmark: a dbus-daemon of its own,
// killed with the object that started it, on every way out.

#include <poll.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "helper_process.h"  // beside it, for the benchmarks that include this from the root
#include "system/child_process.h"

class PrivateSessionBus {
public:
    PrivateSessionBus() {
        daemon_ = HelperProcess::spawn({"dbus-daemon", "--session", "--nofork", "--print-address"});
        if (!daemon_) throw std::runtime_error("dbus-daemon could not be started");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string printed;
        while (printed.find('\n') == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("dbus-daemon printed no address");
            pollfd out{daemon_->stdout_fd(), POLLIN, 0};
            ::poll(&out, 1, 50);
            if (!drain_keeping(daemon_->stdout_fd(), printed, 4096)) throw std::runtime_error("dbus-daemon ended");
            drain_discarding(daemon_->stderr_fd());  // its warning that it can't raise its descriptor limit
        }
        address_ = printed.substr(0, printed.find('\n'));
    }

    const std::string& address() const { return address_; }
    pid_t pid() const { return daemon_->pid(); }
    // Ends the daemon at once, as a crash would.
    void kill() { daemon_->kill(); }

private:
    std::optional<HelperProcess> daemon_;
    std::string address_;
};

