#include "system/terminal.h"

#include "system/crash_rescue.h"

#include <unistd.h>

namespace {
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
