#pragma once

#include <csignal>

// SIGINT only sets this flag; the loop, the start-up sequence and the decoder
// look at it where they can stop.
const volatile std::sig_atomic_t& interrupt_flag();
bool interrupted();
void install_interrupt_handler();
void clear_interrupt();  // for tests
// During start-up an interrupt ends the process at once, by the signal itself.
[[noreturn]] void die_of_interrupt();
