#pragma once

#include <termios.h>

#include <optional>

// Cbreak mode on a terminal for as long as the guard lives: no line editing,
// no echo, reads return each byte at once; output processing and the
// interrupt key stay on. Input typed before entry is discarded (TCSAFLUSH);
// the saved attributes come back at once (TCSANOW) on every way out.
// A descriptor that is not a terminal is left alone. While the guard holds
// the terminal, a fatal signal puts the saved attributes back (CrashRescue).
class TerminalMode {
public:
    explicit TerminalMode(int fd);
    ~TerminalMode();
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;

    bool active() const { return saved_.has_value(); }
    void restore();  // for good

    // Around a stop: the attributes as found while stopped, cbreak again
    // after. Cbreak is made from the attributes found at entry, whatever the
    // shell left behind meanwhile.
    void suspend();
    void resume();

private:
    int fd_;
    std::optional<termios> saved_;
};

// A background job of a shell waits, stopped, until it is brought to the
// foreground of `fd`'s terminal before it writes there or sets anything:
// it stops as the terminal stops a job that writes to it (SIGTTOU), so the
// shell's screen and settings stay as they are until `fg`. Returns at once
// when `fd` is no terminal or the job is in front, and on an interrupt.
void wait_for_foreground(int fd);
