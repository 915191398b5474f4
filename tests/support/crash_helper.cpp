// Takes the terminal as the player's loop does, starts a decoder-like child
// in its own group, prints "decoder <pid>" and then faults for real, in the
// way its one argument names: "null" (a null pointer written through),
// "overflow" (the main thread's stack), "thread-overflow" (a thread of ours,
// with its own alternate stack, as the length prober has), "thread-throw"
// (an exception escapes a thread).

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "processes.h"
#include "system/child_process.h"
#include "system/crash_rescue.h"
#include "system/terminal.h"

namespace {

// Never returns at a depth a stack can hold; the guard keeps the compiler
// from seeing an endless recursion.
[[gnu::noinline]] int recurse(int depth, int limit) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == limit) return frame[0];
    return recurse(depth + 1, limit) + frame[0];
}

[[gnu::noinline, gnu::no_sanitize("undefined")]] void write_through_null() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view how = argc > 1 ? argv[1] : "";
    const AlternateSignalStack signal_stack;
    install_fatal_signal_handler();
    const CrashRescue rescue(STDOUT_FILENO);
    const TerminalMode terminal(STDIN_FILENO);
    std::fputs("\x1b[2J\x1b[?25l", stdout);

    // The child tells its own pid: the player has no use for it.
    auto decoder = ChildProcess::spawn({"sh", "-c", "echo $$; exec sleep 30"});
    if (!decoder) return 2;
    std::printf("decoder %d\n", static_cast<int>(told_pid(decoder->stdout_fd())));
    std::fflush(stdout);

    const int never = argc - 1000;  // below 0: the recursion has no end
    if (how == "null") write_through_null();
    if (how == "overflow") return recurse(0, never);
    if (how == "thread-overflow") {
        std::thread([never] {
            const AlternateSignalStack thread_stack;
            recurse(0, never);
        }).join();
    }
    if (how == "thread-throw") std::thread([] { throw std::runtime_error("escapes its thread"); }).join();
    return 3;
}
