#pragma once

// Runs a helper program, such as ffmpeg making a fixture, to its end.

#include <poll.h>

#include <string>
#include <vector>

#include "app/child_process.h"

// Runs a program quietly (found on PATH, its output thrown away) and returns
// its exit status, or -1.
inline int run_quiet(const std::vector<std::string>& args) {
    auto child = ChildProcess::spawn(args);
    if (!child) return -1;
    while (!child->exited()) {
        pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
        ::poll(fds, 2, 50);
        if (child->stdout_fd() >= 0 && !drain_discarding(child->stdout_fd())) child->close_stdout();
        if (child->stderr_fd() >= 0 && !drain_discarding(child->stderr_fd())) child->close_stderr();
    }
    return child->exit_code();
}
