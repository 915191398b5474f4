#include "library/length_prober.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "system/crash_rescue.h"

namespace {

void work(const std::shared_ptr<LengthProber::Shared>& shared) {
    // Named for top -H and the benchmarks, which watch for its end.
    pthread_setname_np(pthread_self(), "orvane-lengths");
    const AlternateSignalStack signal_stack;  // a crash in a library's parser still restores the terminal
    LengthProber::Shared& s = *shared;
    const std::stop_token stop = s.stop.get_token();
    for (std::size_t slot = 0; slot < s.paths.size() && !stop.stop_requested(); ++slot) {
        try {
            s.lengths[slot] = s.probe(s.paths[s.index_of(slot)], stop);
        } catch (...) {
            // Out of memory in a library, say: that file keeps its length.
        }
        s.probed.store(slot + 1, std::memory_order_release);
    }
}

}  // namespace

LengthProber::LengthProber(std::vector<std::string> paths, std::size_t first, Probe probe)
    : shared_(std::make_shared<Shared>()) {
    Shared& s = *shared_;
    s.paths = std::move(paths);
    s.first = s.paths.empty() ? 0 : first % s.paths.size();
    s.probe = std::move(probe);
    s.lengths.resize(s.paths.size());
    if (s.paths.empty()) return;
    try {
        std::thread([shared = shared_] { work(shared); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: every track keeps the length it has.
    }
}

LengthProber::~LengthProber() { shared_->stop.request_stop(); }
