#include "system/signals.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string_view>

namespace {
// Each ends the run the same way.
constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// Noted for the main loop while a JobControlSignals guard lives.
constexpr int JOB_CONTROL_SIGNALS[] = {SIGTSTP, SIGCONT};

StopFlag g_interrupted{false};
std::atomic<int> g_interrupt_signal{SIGINT};
StopFlag g_stop_requested{false};
StopFlag g_continued{false};
StopFlag g_resized{false};

extern "C" void on_interrupt(int sig) {
    g_interrupt_signal.store(sig, std::memory_order_relaxed);
    g_interrupted.store(true, std::memory_order_relaxed);
}
extern "C" void on_stop_request(int) { g_stop_requested.store(true, std::memory_order_relaxed); }
extern "C" void on_continue(int) { g_continued.store(true, std::memory_order_relaxed); }
extern "C" void on_resize(int) { g_resized.store(true, std::memory_order_relaxed); }

void set_action(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked sleep, poll or read returns at once
    ::sigaction(sig, &action, nullptr);
}
}  // namespace

bool interrupted() { return g_interrupted.load(std::memory_order_relaxed); }

void install_interrupt_handler() {
    for (int sig : INTERRUPT_SIGNALS) set_action(sig, on_interrupt);
    set_action(SIGWINCH, on_resize);
    set_action(SIGPIPE, SIG_IGN);
}

bool interrupt_pending() {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    return std::any_of(std::begin(INTERRUPT_SIGNALS), std::end(INTERRUPT_SIGNALS),
                       [&](int sig) { return sigismember(&pending, sig) == 1; });
}

bool take_resized() { return g_resized.exchange(false, std::memory_order_relaxed); }

void die_of_interrupt() {
    const int sig = g_interrupt_signal.load(std::memory_order_relaxed);
    set_action(sig, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

JobControlSignals::JobControlSignals() {
    g_stop_requested.store(false);
    g_continued.store(false);
    set_action(SIGTSTP, on_stop_request);
    set_action(SIGCONT, on_continue);
}

JobControlSignals::~JobControlSignals() {
    set_action(SIGTSTP, SIG_DFL);
    set_action(SIGCONT, SIG_DFL);
}

bool JobControlSignals::take_stop_request() { return g_stop_requested.exchange(false, std::memory_order_relaxed); }
bool JobControlSignals::take_continued() { return g_continued.exchange(false, std::memory_order_relaxed); }

void JobControlSignals::stop_now() {
    // The default action of SIGTSTP stops the whole process, audio threads
    // included; a process group without a job-control shell ignores it. The
    // loop keeps both signals blocked outside its wait: the stop must happen
    // here, and the continue be noted before this returns.
    sigset_t job_control;
    sigemptyset(&job_control);
    for (int sig : JOB_CONTROL_SIGNALS) sigaddset(&job_control, sig);
    sigset_t saved;
    ::pthread_sigmask(SIG_UNBLOCK, &job_control, &saved);
    set_action(SIGTSTP, SIG_DFL);
    ::raise(SIGTSTP);
    set_action(SIGTSTP, on_stop_request);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

HandledSignalsBlocked::HandledSignalsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : INTERRUPT_SIGNALS) sigaddset(&block, sig);
    for (int sig : JOB_CONTROL_SIGNALS) sigaddset(&block, sig);
    sigaddset(&block, SIGWINCH);
    ::pthread_sigmask(SIG_BLOCK, &block, &saved_);
}

HandledSignalsBlocked::~HandledSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

namespace {
// Each of these ends the process by default; INT, TERM, HUP, PIPE and the
// job-control signals are handled above.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE};
// The ones that come from outside rather than from the instruction at hand;
// only these may be blocked.
constexpr int OUTSIDE_SIGNALS[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
constexpr int FATAL_SIGNALS[] = {SIGQUIT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,    SIGABRT, SIGTRAP, SIGSYS,
                                 SIGXCPU, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};

// Show the cursor, reset every attribute, end the line.
constexpr std::string_view SHOW_CURSOR_AND_RESET = "\x1b[?25h\x1b[0m\n";

enum RescueState : int { NOT_STARTED, IN_PROGRESS, DONE };

std::atomic<bool> g_rescue_armed{false};
std::atomic<int> g_rescue_output_fd{-1};
std::atomic<int> g_rescue_state{NOT_STARTED};
// Written only while g_terminal_fd is -1, then published by storing the fd.
termios g_terminal_attrs{};
std::atomic<int> g_terminal_fd{-1};
std::atomic<pid_t> g_child_groups[MAX_NOTED_CHILD_GROUPS];
std::atomic<int> g_spawns_in_flight{0};

bool owned_by_sanitizer(int sig) {
    return SANITIZER_OWNS_FAULTS && std::find(std::begin(FAULT_SIGNALS), std::end(FAULT_SIGNALS), sig) !=
                                        std::end(FAULT_SIGNALS);
}

void write_fully(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Async-signal-safe throughout. The first thread in does the work; any
// other waits a little for it, so the process doesn't die half rescued.
void rescue_terminal_and_children() {
    if (!g_rescue_armed.load(std::memory_order_acquire)) return;
    int expected = NOT_STARTED;
    if (!g_rescue_state.compare_exchange_strong(expected, IN_PROGRESS)) {
        for (int i = 0; i < 200 && g_rescue_state.load() != DONE; ++i) {
            timespec pause{0, 5'000'000};
            ::nanosleep(&pause, nullptr);
        }
        return;
    }
    const int saved_errno = errno;
    for (int i = 0; i < 20 && g_spawns_in_flight.load() > 0; ++i) {
        timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
    }
    for (std::atomic<pid_t>& slot : g_child_groups)
        if (const pid_t group = slot.load(); group > 0) ::kill(-group, SIGKILL);
    if (const int fd = g_terminal_fd.load(std::memory_order_acquire); fd >= 0)
        ::tcsetattr(fd, TCSANOW, &g_terminal_attrs);
    if (const int fd = g_rescue_output_fd.load(); fd >= 0) write_fully(fd, SHOW_CURSOR_AND_RESET);
    errno = saved_errno;
    g_rescue_state.store(DONE);
}

// The default action, unblocked, and the signal again: the process ends as
// if no handler had been there. A fault that returns here comes back at
// once, under the default action.
void die_by_default(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(sig);
}

extern "C" void on_fatal_signal(int sig) {
    rescue_terminal_and_children();
    die_by_default(sig);
}

[[noreturn]] void on_terminate() {
    rescue_terminal_and_children();
    std::abort();
}
}  // namespace

void install_fatal_signal_handler() {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    // Every other fatal signal waits while one is handled. No SA_RESETHAND:
    // a second thread's signal must still wait for the rescue in progress.
    sigemptyset(&action.sa_mask);
    for (int sig : FATAL_SIGNALS) sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_ONSTACK;
    for (int sig : FATAL_SIGNALS) {
        if (owned_by_sanitizer(sig)) continue;
        struct sigaction previous {};
        // A signal the parent had us ignore (QUIT in a background job of a
        // shell without job control) stays ignored.
        if (::sigaction(sig, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &action, nullptr);
    }
    std::set_terminate(on_terminate);
}

CrashRescue::CrashRescue(int output_fd) {
    g_rescue_output_fd.store(output_fd);
    g_rescue_state.store(NOT_STARTED);
    g_rescue_armed.store(true, std::memory_order_release);
}

CrashRescue::~CrashRescue() {
    g_rescue_armed.store(false, std::memory_order_release);
    forget_terminal_attributes();
}

void CrashRescue::keep_terminal_attributes(int fd, const termios& attrs) {
    g_terminal_fd.store(-1, std::memory_order_release);
    g_terminal_attrs = attrs;
    g_terminal_fd.store(fd, std::memory_order_release);
}

void CrashRescue::forget_terminal_attributes() { g_terminal_fd.store(-1, std::memory_order_release); }

// A slot holds a running group as its id and an ended one as its negated id.
bool note_child_group(pid_t group) {
    for (std::atomic<pid_t>& slot : g_child_groups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, group)) return true;
    }
    return false;
}

bool note_child_group_ended(pid_t group) {
    for (std::atomic<pid_t>& slot : g_child_groups) {
        pid_t noted = group;
        if (slot.compare_exchange_strong(noted, -group)) return true;
    }
    return false;
}

void forget_reaped_child_groups(bool (*reap)(pid_t group)) {
    for (std::atomic<pid_t>& slot : g_child_groups)
        if (const pid_t noted = slot.load(); noted < 0 && reap(-noted)) slot.store(0);
}

void forget_child_group(pid_t group) {
    for (std::atomic<pid_t>& slot : g_child_groups) {
        pid_t running = group;
        pid_t ended = -group;
        if (slot.compare_exchange_strong(running, 0) || slot.compare_exchange_strong(ended, 0)) return;
    }
}

SpawningChild::SpawningChild() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : OUTSIDE_SIGNALS) sigaddset(&block, sig);
    ::pthread_sigmask(SIG_BLOCK, &block, &saved_);
    g_spawns_in_flight.fetch_add(1);
}

SpawningChild::~SpawningChild() {
    g_spawns_in_flight.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

namespace {
std::size_t signal_stack_bytes() {
    const long wanted = ::sysconf(_SC_SIGSTKSZ);
    return std::max<std::size_t>(64 * 1024, wanted > 0 ? static_cast<std::size_t>(wanted) : 0);
}
}  // namespace

AlternateSignalStack::AlternateSignalStack() {
    if (SANITIZER_OWNS_FAULTS) return;
    const std::size_t bytes = signal_stack_bytes();
    memory_ = std::make_unique<std::byte[]>(bytes);
    stack_t stack{};
    stack.ss_sp = memory_.get();
    stack.ss_size = bytes;
    if (::sigaltstack(&stack, &previous_) != 0) memory_.reset();
}

AlternateSignalStack::~AlternateSignalStack() {
    if (memory_) ::sigaltstack(&previous_, nullptr);
}
