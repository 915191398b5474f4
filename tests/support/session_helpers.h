#pragma once

// Starting, driving and ending the built player in a pseudo-terminal, shared
// by every end-to-end test.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "support/pty_session.h"

// What the player writes around its frames.
inline const std::string CLEAR = "\x1b[2J";
inline const std::string CLEAR_AND_HIDE = "\x1b[2J\x1b[?25l";
inline const std::string HOME_CURSOR = "\x1b[H";
inline const std::string SHOW_CURSOR = "\x1b[?25h";
inline const std::string HIDE_CURSOR = "\x1b[?25l";
inline const std::string CLOSING =
    "\x1b[?25h\x1b[0m\n[*] Orvane pure TUI audio state closed cleanly. Terminal restored.\n";

using SteadyClock = std::chrono::steady_clock;

inline double seconds_since(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

inline bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

inline std::size_t count_of(const std::string& s, const std::string& needle, std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t p = s.find(needle, from); p != std::string::npos; p = s.find(needle, p + needle.size())) ++n;
    return n;
}

// The built player, with exactly this environment.
inline std::unique_ptr<PtySession> start_player(const std::map<std::string, std::string>& env, PtyOptions o = {}) {
    o.env = env;
    return std::make_unique<PtySession>(ORVANE_BINARY, o);
}

// Q, then the wait status once the player has ended, or -1 after 5 s.
inline int quit(PtySession& s) {
    s.send("q");
    return s.wait_exit(5);
}

// Keeps reading the terminal until `done` holds.
inline bool wait_for(PtySession& s, const std::function<bool()>& done, double timeout_s) {
    const auto start = SteadyClock::now();
    while (!done()) {
        if (seconds_since(start) > timeout_s) return false;
        s.read_for(0.02);
    }
    return true;
}
