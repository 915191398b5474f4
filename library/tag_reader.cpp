#include "library/tag_reader.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "system/crash_rescue.h"

namespace {

void work(const std::shared_ptr<TagReader::Shared>& shared) {
    // Named for top -H and the benchmarks.
    pthread_setname_np(pthread_self(), "orvane-tags");
    const AlternateSignalStack signal_stack;  // a crash in a library's parser still restores the terminal
    TagReader::Shared& s = *shared;
    const std::stop_token stop = s.stop.get_token();
    for (;;) {
        TagReader::Question question;
        {
            std::unique_lock lock(s.mutex);
            if (!s.wake.wait(lock, stop, [&] { return s.question.has_value(); })) {
                s.store.reset();  // the owner has gone: its pictures go too
                return;
            }
            question = std::move(*s.question);
            s.question.reset();
        }
        std::optional<FileTags> file;
        try {
            file = s.read(question.path, stop);
        } catch (...) {
            // Out of memory in a library, say: this track is shown by its file name.
        }
        // The picture is written under the lock, so none lands in a store
        // the owner has emptied meanwhile.
        const std::lock_guard lock(s.mutex);
        if (stop.stop_requested()) {
            s.store.reset();
            return;
        }
        TrackTags tags;
        try {
            if (file) tags = std::move(file->tags);
            if (s.store && file && !file->picture.empty())
                tags.art_path = s.store->keep(file->picture, file->picture_extension);
            else if (s.store)
                s.store->keep_none();
        } catch (...) {
        }
        s.answer.emplace(question.index, std::move(tags));
        s.answered.fetch_add(1, std::memory_order_release);
    }
}

}  // namespace

TagReader::TagReader(std::optional<CoverStore> store, Read read) : shared_(std::make_shared<Shared>()) {
    shared_->read = std::move(read);
    shared_->store = std::move(store);
    try {
        std::thread([shared = shared_] { work(shared); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the desktop is shown what the file name says.
    }
}

TagReader::~TagReader() {
    // Wakes a waiting worker, and ends a read in hand at its next block.
    shared_->stop.request_stop();
    // The pictures go now, unless the worker holds the lock to write one:
    // it empties the store itself once it sees the stop.
    const std::unique_lock lock(shared_->mutex, std::try_to_lock);
    if (lock) shared_->store.reset();
}

void TagReader::ask(std::size_t index, const std::string& path) {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->question = Question{index, path};
    }
    shared_->wake.notify_one();
}
