#pragma once

#include <atomic>

// SIGINT only sets this flag; the loop, the start-up sequence and the decoder
// look at it where they can stop.
using StopFlag = std::atomic<bool>;
static_assert(StopFlag::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

const StopFlag& interrupt_flag();
bool interrupted();
void install_interrupt_handler();
void clear_interrupt();  // for tests
// During start-up an interrupt ends the process at once, by the signal itself.
[[noreturn]] void die_of_interrupt();
