#include "app/signals.h"

#include <signal.h>
#include <unistd.h>

namespace {
// Each ends the run the same way.
constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// Noted for the main loop while a JobControlSignals guard lives.
constexpr int JOB_CONTROL_SIGNALS[] = {SIGTSTP, SIGCONT};

StopFlag g_interrupted{false};
std::atomic<int> g_interrupt_signal{SIGINT};
StopFlag g_stop_requested{false};
StopFlag g_continued{false};

extern "C" void on_interrupt(int sig) {
    g_interrupt_signal.store(sig, std::memory_order_relaxed);
    g_interrupted.store(true, std::memory_order_relaxed);
}
extern "C" void on_stop_request(int) { g_stop_requested.store(true, std::memory_order_relaxed); }
extern "C" void on_continue(int) { g_continued.store(true, std::memory_order_relaxed); }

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
    set_action(SIGPIPE, SIG_IGN);
}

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
    // included; a process group without a job-control shell ignores it.
    set_action(SIGTSTP, SIG_DFL);
    ::raise(SIGTSTP);
    set_action(SIGTSTP, on_stop_request);
}

HandledSignalsBlocked::HandledSignalsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : INTERRUPT_SIGNALS) sigaddset(&block, sig);
    for (int sig : JOB_CONTROL_SIGNALS) sigaddset(&block, sig);
    ::pthread_sigmask(SIG_BLOCK, &block, &saved_);
}

HandledSignalsBlocked::~HandledSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
