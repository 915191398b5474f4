#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <cstddef>
#include <memory>

// The signal handlers only set these flags; the loop, the start-up sequence
// and the decoder look at them where they can stop.
using StopFlag = std::atomic<bool>;
static_assert(StopFlag::is_always_lock_free, "a signal handler may only touch a lock-free atomic");
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");
static_assert(std::atomic<pid_t>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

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

// ---- The last word on a crash
//
// Every signal whose default action ends the process and that nothing above
// handles gets one handler. While a CrashRescue lives (from the moment the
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

// The decoders' process groups, for the handler to kill: ChildProcess notes
// each group it starts, marks it ended once it has killed it, and forgets it
// once its leader is reaped; the handler kills the groups not yet ended. A
// full table leaves the newest group out.
inline constexpr std::size_t MAX_NOTED_CHILD_GROUPS = 16;
bool note_child_group(pid_t group);        // false when the table is full
bool note_child_group_ended(pid_t group);  // false when it was never noted
void forget_child_group(pid_t group);
// Calls `reap(group)` for every ended group and forgets those it returns true for.
void forget_reaped_child_groups(bool (*reap)(pid_t group));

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
