#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include <taglib/tfilestream.h>

#include "library/picture_view.h"
#include "system/unique_fd.h"

// TagLib reports damaged files on standard error; whoever reads a file
// decides what a failure means, so the reports go nowhere. Call before
// reading; safe from any thread.
void silence_taglib();

// A read-only file for TagLib that reads nothing more once a stop is asked
// for. It takes the descriptor when it opens (closing it at its end); one it
// could not take closes with `fd`. The name is the path's, by whose
// extension TagLib chooses its reader.
class StoppableStream final : public TagLib::FileStream {
public:
    StoppableStream(UniqueFd fd, std::string path, std::stop_token stop)
        : FileStream(fd.get(), true), path_(std::move(path)), stop_(std::move(stop)) {
        if (isOpen()) (void)fd.release();
    }
    TagLib::FileName name() const override { return path_.c_str(); }
    TagLib::ByteVector readBlock(unsigned long length) override {
        if (stop_.stop_requested()) return {};
        return FileStream::readBlock(length);
    }

private:
    std::string path_;
    std::stop_token stop_;
};

// A file as TagLib reads it: opened only if it is a regular file (a FIFO or
// a device in its place is refused at once, never waited on), and seen
// without the pictures too large to keep, which are never read.
class TagLibInput {
public:
    TagLibInput(const std::string& path, std::stop_token stop);
    // Nothing when the file could not be opened.
    TagLib::IOStream* stream();

private:
    std::optional<StoppableStream> file_;
    std::optional<PartsStream> view_;
};
