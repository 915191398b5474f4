#include "library/tag_reader.h"

#include <pthread.h>

#include <system_error>

#include "system/crash_rescue.h"

TagReader::TagReader(std::optional<CoverStore> store, Read read) : store_(std::move(store)), read_(std::move(read)) {
    try {
        worker_ = std::jthread([this](std::stop_token stop) { work(std::move(stop)); });
    } catch (const std::system_error&) {
        // No thread to be had: the desktop is shown what the file name says.
    }
}

// The worker is stopped and joined first (it is the last member), then the
// store empties itself.
TagReader::~TagReader() = default;

void TagReader::ask(std::size_t index, const std::string& path) {
    {
        const std::lock_guard lock(mutex_);
        question_ = Question{index, path};
    }
    wake_.notify_one();
}

void TagReader::work(std::stop_token stop) {
    // Named for top -H and the benchmarks.
    pthread_setname_np(pthread_self(), "orvane-tags");
    const AlternateSignalStack signal_stack;  // a crash in a library's parser still restores the terminal
    for (;;) {
        Question question;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [this] { return question_.has_value(); })) return;
            question = std::move(*question_);
            question_.reset();
        }
        TrackTags tags;
        try {
            std::optional<FileTags> file = read_(question.path, stop);
            if (file) tags = std::move(file->tags);
            if (store_ && file && !file->picture.empty())
                tags.art_path = store_->keep(file->picture, file->picture_extension);
            else if (store_)
                store_->keep_none();
        } catch (...) {
            // Out of memory in a library, say: this track is shown by its file name.
        }
        if (stop.stop_requested()) return;
        {
            const std::lock_guard lock(mutex_);
            answer_.emplace(question.index, std::move(tags));
            answered_.fetch_add(1, std::memory_order_release);
        }
    }
}
