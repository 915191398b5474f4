#include "library/length_prober.h"

#include "system/crash_rescue.h"

#include <pthread.h>

#include <system_error>

LengthProber::LengthProber(std::vector<std::string> paths, std::size_t first, Probe probe)
    : paths_(std::move(paths)),
      first_(paths_.empty() ? 0 : first % paths_.size()),
      probe_(std::move(probe)),
      lengths_(paths_.size()) {
    if (paths_.empty()) return;
    try {
        worker_ = std::jthread([this](std::stop_token stop) { work(std::move(stop)); });
    } catch (const std::system_error&) {
        // No thread to be had: every track keeps the length it has.
    }
}

void LengthProber::work(std::stop_token stop) {
    // Named for top -H and the benchmarks, which watch for its end.
    pthread_setname_np(pthread_self(), "orvane-lengths");
    const AlternateSignalStack signal_stack;  // a crash in a library's parser still restores the terminal
    for (std::size_t slot = 0; slot < paths_.size() && !stop.stop_requested(); ++slot) {
        try {
            lengths_[slot] = probe_(paths_[index_of(slot)], stop);
        } catch (...) {
            // Out of memory in a library, say: that file keeps its length.
        }
        probed_.store(slot + 1, std::memory_order_release);
    }
}
