#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

struct Pipe;

// Sole owner of a file descriptor: closed when the owner ends, moved but never
// copied, so no descriptor is closed twice or leaked on an early return.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // Both ends of a new pipe, each closed on exec, so a started program gets
    // only the ends it is handed. Throws std::system_error with errno.
    static Pipe pipe();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Writes the whole of `data`, looping over short writes, retrying EINTR, and
// waiting when the descriptor is non-blocking and full. Throws
// std::system_error with errno once a write fails for good.
void write_all(int fd, std::string_view data);

// Opens `path` for reading only if it is a regular file, judged on the
// descriptor itself, so nothing swapped in meanwhile is read instead. The
// open is non-blocking: a FIFO or a device in its place is refused at once
// instead of holding the caller until a writer comes. The descriptor is
// blocking again once returned. Empty when the path is no such file; `st`,
// when given, holds what fstat said.
UniqueFd open_regular_file(const char* path, struct stat* st = nullptr);
