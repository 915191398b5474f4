#include "system/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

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
