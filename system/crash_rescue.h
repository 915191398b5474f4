#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <memory>

// Every signal whose default action ends the process and that the interrupt
// handlers (system/interrupts.h) leave alone gets one handler. While a CrashRescue lives (from the moment the
// loop hides the cursor until the closing line is out), it puts the terminal
// back as the loop found it, shows the cursor, kills the decoders' process
// groups, and then lets the signal end the process as it would have: the
// same exit status, the same core dump. Outside a CrashRescue it only does
// the last of these. It touches nothing but what was prepared before it was
// armed and makes only async-signal-safe calls. Threads that libraries start
// (SDL's) take the same handler, on their own stacks; ours run it on an
// AlternateSignalStack, so a stack overflow is caught too. SIGKILL can't be.
//
// An AddressSanitizer build leaves SIGSEGV, SIGBUS and SIGFPE, and the
// alternate stacks, to the sanitizer: its report is what that build is for.
void install_fatal_signal_handler();
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZER_OWNS_FAULTS = true;
#else
inline constexpr bool SANITIZER_OWNS_FAULTS = false;
#endif

class CrashRescue {
public:
    explicit CrashRescue(int output_fd);
    ~CrashRescue();
    CrashRescue(const CrashRescue&) = delete;
    CrashRescue& operator=(const CrashRescue&) = delete;

    // The attributes to put back on `fd`: a copy the handler can read.
    static void keep_terminal_attributes(int fd, const termios& attrs);
    static void forget_terminal_attributes();
};

// Around starting a child and noting its group, which the child may outrun:
// a signal from outside waits on this thread until the guard goes, and a
// handler on another thread waits a little for it.
class SpawningChild {
public:
    SpawningChild();
    ~SpawningChild();
    SpawningChild(const SpawningChild&) = delete;
    SpawningChild& operator=(const SpawningChild&) = delete;

private:
    sigset_t saved_;
};

// An alternate signal stack for the calling thread while the guard lives.
class AlternateSignalStack {
public:
    AlternateSignalStack();
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    std::unique_ptr<std::byte[]> memory_;
    stack_t previous_{};
};
