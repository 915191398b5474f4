#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "library/length_probe.h"

// Probes a list of files one after another on a thread of its own, and hands
// each length over without the taker ever waiting: the worker fills one slot
// per file, in its order, and then publishes how many it has filled. A slow
// disk delays only the worker. Destruction asks it to stop and never waits
// for it: a worker stuck in a read of a share that stopped answering ends by
// itself once the read returns (or with the process), holding only what it
// shares with this object.
class LengthProber {
public:
    using Probe = std::function<std::optional<double>(const std::string&, std::stop_token)>;

    // Probes every path, starting at index `first` and wrapping round, so
    // the track in front of the user comes first. Without a thread to run
    // on, nothing is ever found.
    LengthProber(std::vector<std::string> paths, std::size_t first, Probe probe = probe_length);
    LengthProber(const LengthProber&) = delete;
    LengthProber& operator=(const LengthProber&) = delete;
    ~LengthProber();

    // Calls on_length(index, seconds) for every length found since the last
    // call, in probing order. Never blocks and allocates nothing.
    template <typename F>
    void take(F&& on_length) {
        const std::size_t done = shared_->probed.load(std::memory_order_acquire);
        for (; taken_ < done; ++taken_)
            if (const std::optional<double>& length = shared_->lengths[taken_]) on_length(index_of(taken_), *length);
    }

    // What the worker and the taker share; the worker keeps it alive.
    struct Shared {
        std::vector<std::string> paths;
        std::size_t first = 0;
        Probe probe;
        std::stop_source stop;
        std::vector<std::optional<double>> lengths;  // by probing order; the worker's until published
        std::atomic<std::size_t> probed{0};          // slots the worker has filled

        std::size_t index_of(std::size_t slot) const { return (first + slot) % paths.size(); }
    };

private:
    std::size_t index_of(std::size_t slot) const { return shared_->index_of(slot); }

    std::shared_ptr<Shared> shared_;
    std::size_t taken_ = 0;  // slots the taker has gone through
};
