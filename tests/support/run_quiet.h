#pragma once

// Runs a helper program, such as ffmpeg making a fixture, to its end.

#include <poll.h>

#include <string>
#include <vector>

#include "support/helper_process.h"
#include "system/child_process.h"

// Runs a program quietly (found on PATH, its output thrown away) and returns
// its exit status, or -1.
inline int run_quiet(const std::vector<std::string>& args) {
    auto child = HelperProcess::spawn(args);
    if (!child) return -1;
    // An output at its end is polled no more (poll skips a negative descriptor).
    int out = child->stdout_fd();
    int err = child->stderr_fd();
    while (!child->exited()) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        ::poll(fds, 2, 50);
        if (out >= 0 && !drain_discarding(out)) out = -1;
        if (err >= 0 && !drain_discarding(err)) err = -1;
    }
    return child->exit_code();
}
