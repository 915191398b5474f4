#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "library/track_tags.h"
#include "system/cover_store.h"

// Reads the current track's tags and embedded picture on a thread of its
// own, writes the picture to the cover store, and hands the result over
// without the taker ever waiting on a file: a track change asks, and a
// later frame takes what came. Only the newest question is answered, so a
// burst of track changes costs one read.
//
// Destruction never waits for the worker, which may be stuck in a read of a
// share that stopped answering: it asks the worker to stop, empties the
// store, and leaves the worker to end by itself once its read returns (or
// with the process), holding only what it shares with this object.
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
        Shared& s = *shared_;
        if (s.answered.load(std::memory_order_acquire) == taken_) return;
        std::unique_lock lock(s.mutex, std::try_to_lock);
        if (!lock || !s.answer) return;  // the worker is handing one over: the next frame takes it
        taken_ = s.answered.load(std::memory_order_relaxed);
        auto [index, tags] = std::move(*s.answer);
        s.answer.reset();
        lock.unlock();
        on_tags(index, std::move(tags));
    }

    struct Question {
        std::size_t index;
        std::string path;
    };
    // What the worker and the taker share; the worker keeps it alive.
    struct Shared {
        Read read;
        std::stop_source stop;
        std::mutex mutex;
        std::condition_variable_any wake;
        std::optional<CoverStore> store;                          // under mutex; gone once closed
        std::optional<Question> question;                         // under mutex
        std::optional<std::pair<std::size_t, TrackTags>> answer;  // under mutex
        std::atomic<std::uint64_t> answered{0};                   // answers given so far
    };

private:
    std::shared_ptr<Shared> shared_;
    std::uint64_t taken_ = 0;  // the taker's count of those taken
};
