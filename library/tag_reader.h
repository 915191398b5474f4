#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "library/track_tags.h"
#include "system/cover_store.h"

// Reads the current track's tags and embedded picture on a thread of its
// own, writes the picture to the cover store, and hands the result over
// without the taker ever waiting on a file: a track change asks, and a
// later frame takes what came. Only the newest question is answered, so a
// burst of track changes costs one read. Destruction stops the worker (at
// most the read in hand is finished) and empties the store.
class TagReader {
public:
    using Read = std::function<std::optional<FileTags>(const std::string&, std::stop_token)>;

    // Without a store the tags still come, with no art path.
    explicit TagReader(std::optional<CoverStore> store, Read read = read_file_tags);
    TagReader(const TagReader&) = delete;
    TagReader& operator=(const TagReader&) = delete;
    ~TagReader();

    // Asks for the tags of track `index` at `path`, in place of any question
    // not yet answered.
    void ask(std::size_t index, const std::string& path);
    // Calls on_tags(index, tags) once the answer to the last question has
    // come; the tags are empty where the file could not be read. Never waits
    // and, with no answer waiting, allocates nothing.
    template <typename F>
    void take(F&& on_tags) {
        if (answered_.load(std::memory_order_acquire) == taken_) return;
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock || !answer_) return;  // the worker is handing one over: the next frame takes it
        taken_ = answered_.load(std::memory_order_relaxed);
        auto [index, tags] = std::move(*answer_);
        answer_.reset();
        lock.unlock();
        on_tags(index, std::move(tags));
    }

private:
    struct Question {
        std::size_t index;
        std::string path;
    };
    void work(std::stop_token stop);

    std::optional<CoverStore> store_;  // the worker's alone once it runs
    Read read_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::optional<Question> question_;                        // under mutex_
    std::optional<std::pair<std::size_t, TrackTags>> answer_;  // under mutex_
    std::atomic<std::uint64_t> answered_{0};                   // answers given so far
    std::uint64_t taken_ = 0;                                  // the taker's count of those taken
    std::jthread worker_;  // last, so it starts after the rest exists and is joined before it goes
};
