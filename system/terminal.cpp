#include "system/terminal.h"

#include "system/crash_rescue.h"
#include "system/interrupts.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace {
bool in_background(int fd) {
    const pid_t front = ::tcgetpgrp(fd);
    return front > 0 && front != ::getpgrp();
}

// The whole job stops, as the terminal would stop it; before kill returns,
// since nothing else runs yet to take the signal. Whatever the parent did
// with SIGTTOU, the stop is what lets the shell know.
void stop_as_the_terminal_would() {
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction previous {};
    ::sigaction(SIGTTOU, &stop, &previous);
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigset_t saved;
    ::pthread_sigmask(SIG_UNBLOCK, &ttou, &saved);
    ::kill(0, SIGTTOU);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::sigaction(SIGTTOU, &previous, nullptr);
}

termios cbreak_of(termios attrs) {
    attrs.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    attrs.c_cc[VMIN] = 1;
    attrs.c_cc[VTIME] = 0;
    return attrs;
}
}  // namespace

TerminalMode::TerminalMode(int fd) : fd_(fd) {
    termios attrs {};
    if (::tcgetattr(fd_, &attrs) != 0) return;
    saved_ = attrs;
    // Before the change, so that a crash at any point after it undoes it.
    CrashRescue::keep_terminal_attributes(fd_, attrs);
    const termios cbreak = cbreak_of(attrs);
    if (::tcsetattr(fd_, TCSAFLUSH, &cbreak) != 0) {
        saved_.reset();
        CrashRescue::forget_terminal_attributes();
    }
}

TerminalMode::~TerminalMode() { restore(); }

void TerminalMode::restore() {
    if (!saved_) return;
    suspend();
    saved_.reset();
    CrashRescue::forget_terminal_attributes();
}

void TerminalMode::suspend() {
    if (saved_) ::tcsetattr(fd_, TCSANOW, &*saved_);
}

void TerminalMode::resume() {
    if (!saved_) return;
    const termios cbreak = cbreak_of(*saved_);
    ::tcsetattr(fd_, TCSAFLUSH, &cbreak);
}

void wait_for_foreground(int fd) {
    while (in_background(fd) && !interrupted()) {
        stop_as_the_terminal_would();
        // A job whose shell has gone (an orphaned process group) is not
        // stopped: it looks again now and then, until it is brought in
        // front or ended.
        if (in_background(fd) && !interrupted()) {
            const timespec pause{0, 100'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
}
