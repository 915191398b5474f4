#pragma once

#include <stop_token>
#include <string>

#include <taglib/tfilestream.h>

// TagLib reports damaged files on standard error; whoever reads a file
// decides what a failure means, so the reports go nowhere. Call before
// reading; safe from any thread.
void silence_taglib();

// A read-only file for TagLib that reads nothing more once a stop is asked for.
class StoppableStream final : public TagLib::FileStream {
public:
    StoppableStream(const std::string& path, std::stop_token stop)
        : FileStream(path.c_str(), true), stop_(std::move(stop)) {}
    TagLib::ByteVector readBlock(unsigned long length) override {
        if (stop_.stop_requested()) return {};
        return FileStream::readBlock(length);
    }

private:
    std::stop_token stop_;
};
