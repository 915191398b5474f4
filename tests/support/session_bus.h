#pragma once

// The real clients (playerctl, busctl, dbus-send) on a test's private
// session bus. Every client dies with the object that started it, on every
// way out of a test.

#include <poll.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bus_daemon.h"
#include "support/helper_process.h"
#include "support/pty_session.h"
#include "support/session_helpers.h"
#include "system/child_process.h"

// The argument vector of a client that talks to `bus` as its session bus.
inline std::vector<std::string> on_bus(const PrivateSessionBus& bus, const std::vector<std::string>& client) {
    std::vector<std::string> args = {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
    args.insert(args.end(), client.begin(), client.end());
    return args;
}

struct ClientResult {
    int status = -1;  // the exit status, or -1 when it did not end in time
    std::string out;  // its standard output
};

// Runs a client to its end. The players' terminals are read meanwhile: a
// player whose frames nobody reads blocks in its next write and can't answer.
inline ClientResult run_client(const std::vector<PtySession*>& terminals, const PrivateSessionBus& bus,
                               const std::vector<std::string>& client, double timeout_s = 10) {
    ClientResult result;
    auto child = HelperProcess::spawn(on_bus(bus, client));
    if (!child) return result;
    const auto start = SteadyClock::now();
    while (!child->exited()) {
        if (seconds_since(start) > timeout_s) return result;
        for (PtySession* t : terminals) t->read_for(0.002);
        if (terminals.empty()) ::poll(nullptr, 0, 5);
        drain_keeping(child->stdout_fd(), result.out, 1 << 20);
        drain_discarding(child->stderr_fd());
    }
    drain_keeping(child->stdout_fd(), result.out, 1 << 20);
    result.status = child->exit_code();
    return result;
}

inline ClientResult run_client(PtySession& terminal, const PrivateSessionBus& bus,
                               const std::vector<std::string>& client, double timeout_s = 10) {
    return run_client(std::vector<PtySession*>{&terminal}, bus, client, timeout_s);
}

// The first line of what a client printed.
inline std::string first_line(const std::string& out) { return out.substr(0, out.find('\n')); }

// Asks the daemon until someone owns `name`; false when nobody does in time.
inline bool wait_for_name(const std::vector<PtySession*>& terminals, const PrivateSessionBus& bus,
                          const std::string& name, double timeout_s = 5) {
    const auto start = SteadyClock::now();
    do {
        const ClientResult r = run_client(terminals, bus,
                                          {"busctl", "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "NameHasOwner", "s", name});
        if (first_line(r.out) == "b true") return true;
    } while (seconds_since(start) < timeout_s);
    return false;
}

// A client that keeps running and printing, such as `playerctl --follow`.
class BusFollower {
public:
    BusFollower(const PrivateSessionBus& bus, const std::vector<std::string>& client)
        : child_(HelperProcess::spawn(on_bus(bus, client))) {
        if (!child_) throw std::runtime_error("could not start " + client.front());
    }
    // What it has printed so far.
    const std::string& output() {
        drain_keeping(child_->stdout_fd(), out_, 1 << 20);
        drain_discarding(child_->stderr_fd());
        return out_;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        const std::string& text = output();
        for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
            out.push_back(text.substr(pos, nl - pos));
        return out;
    }

private:
    std::optional<HelperProcess> child_;
    std::string out_;
};
