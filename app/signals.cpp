#include "app/signals.h"

#include <signal.h>
#include <unistd.h>

namespace {
StopFlag g_interrupted{false};

extern "C" void on_interrupt(int) { g_interrupted.store(true, std::memory_order_relaxed); }
}  // namespace

const StopFlag& interrupt_flag() { return g_interrupted; }
bool interrupted() { return g_interrupted.load(std::memory_order_relaxed); }
void clear_interrupt() { g_interrupted.store(false); }

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked sleep, poll or read returns at once
    ::sigaction(SIGINT, &action, nullptr);
}

void die_of_interrupt() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::raise(SIGINT);
    ::_exit(130);
}
