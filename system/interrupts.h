#pragma once

#include <signal.h>

#include <atomic>

// The signal handlers only set these flags; the loop, the start-up sequence
// and the decoder look at them where they can stop.
using StopFlag = std::atomic<bool>;
static_assert(StopFlag::is_always_lock_free, "a signal handler may only touch a lock-free atomic");
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

// Set by SIGINT, SIGTERM and SIGHUP alike: each ends the run the same way.
bool interrupted();
// The handlers for SIGINT, SIGTERM and SIGHUP; SIGPIPE is ignored, so that a
// closed output shows up as a failed write instead of killing the player.
void install_interrupt_handler();
// During start-up an interrupt ends the process at once, by the signal that came.
[[noreturn]] void die_of_interrupt();
// An interrupt has come but waits, blocked, for the frame's wait to let it in.
bool interrupt_pending();
// True once per change of the terminal's size (SIGWINCH), whose handler
// install_interrupt_handler sets too.
bool take_resized();

// Ctrl-Z (SIGTSTP) and SIGCONT, noted for the main loop while a guard lives;
// outside it both keep their default actions.
class JobControlSignals {
public:
    JobControlSignals();
    ~JobControlSignals();
    JobControlSignals(const JobControlSignals&) = delete;
    JobControlSignals& operator=(const JobControlSignals&) = delete;

    static bool take_stop_request();  // true once per Ctrl-Z
    static bool take_continued();     // true once per SIGCONT
    // Stops the process as SIGTSTP would have; returns once it is continued.
    static void stop_now();
};

// Threads inherit the signal mask they start with. While a guard lives, the
// signals the player handles are blocked on this thread, so threads a
// library starts meanwhile (SDL's, the sound server client's) never take
// them. The main loop holds one for its whole run and lets them in only
// inside the frame's one wait, with `wait_mask`: a signal that comes while
// the frame works is taken the moment the wait begins, never a frame late.
class HandledSignalsBlocked {
public:
    HandledSignalsBlocked();
    ~HandledSignalsBlocked();
    HandledSignalsBlocked(const HandledSignalsBlocked&) = delete;
    HandledSignalsBlocked& operator=(const HandledSignalsBlocked&) = delete;

    const sigset_t& wait_mask() const { return saved_; }  // the mask from before the guard

private:
    sigset_t saved_;
};
