/*
 * Switches a terminal to unbuffered, unechoed input and back, and writes whole buffers to a
 * descriptor.
 */
#include "app/terminal.h"

#include <unistd.h>

#include <cerrno>

TerminalMode::TerminalMode(int fd) : fd_(fd) {
    termios attrs {};
    if (::tcgetattr(fd_, &attrs) != 0) return;
    saved_ = attrs;
    attrs.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    attrs.c_cc[VMIN] = 1;
    attrs.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSAFLUSH, &attrs) != 0) saved_.reset();
}

TerminalMode::~TerminalMode() { restore(); }

void TerminalMode::restore() {
    if (saved_) {
        ::tcsetattr(fd_, TCSANOW, &*saved_);
        // Emptied so that the destructor, after an explicit restore, leaves the terminal alone.
        saved_.reset();
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part: after 3 of 10 bytes, the next pass sends the other 7.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}
