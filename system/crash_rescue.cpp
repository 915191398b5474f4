#include "system/crash_rescue.h"

#include "system/child_groups.h"
#include "system/screen_handback.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <string_view>

namespace {
// Each of these ends the process by default; INT, TERM, HUP, PIPE and the
// job-control signals are the interrupt handlers'.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE};
// The ones that come from outside rather than from the instruction at hand;
// only these may be blocked.
constexpr int OUTSIDE_SIGNALS[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
constexpr int FATAL_SIGNALS[] = {SIGQUIT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,    SIGABRT, SIGTRAP, SIGSYS,
                                 SIGXCPU, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};

enum RescueState : int { NOT_STARTED, IN_PROGRESS, DONE };

std::atomic<bool> g_rescue_armed{false};
std::atomic<int> g_rescue_output_fd{-1};
std::atomic<int> g_rescue_state{NOT_STARTED};
// Written only while g_terminal_fd is -1, then published by storing the fd.
termios g_terminal_attrs{};
std::atomic<int> g_terminal_fd{-1};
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
    kill_running_child_groups();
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
