#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

struct SDL_RWops;

// How much of a file is held in memory, in bytes.
struct ReadAheadSizes {
    // The window that follows the reader; a file no larger is held whole.
    // Grown to `seconds_ahead` of the file once its rate is known.
    std::size_t window = 8u << 20;
    double seconds_ahead = 10.0;
    std::size_t window_limit = 64u << 20;
    // The first and last bytes of a file larger than both stay in memory as
    // well: the readers look at both when they open it, and go back to the start.
    std::size_t head = 1u << 20;
    std::size_t tail = 1u << 20;
    std::size_t chunk = 256u << 10;   // the worker's reads
    std::size_t behind = 512u << 10;  // kept behind the reader, for readers that step back
    // Below `low_water` bytes (or a second of the file) ahead of the reader,
    // short of the end, it is starving; from `high_water` (or three
    // seconds, at most half the window) on, refilled.
    std::size_t low_water = 256u << 10;
    std::size_t high_water = 1u << 20;
};

// A file's bytes read ahead by a worker thread, for SDL2_mixer to read
// through an SDL_RWops: the mixer decodes in the audio callback, which then
// copies from memory instead of waiting on the disk. Memory stays within the
// window, the head and the tail whatever the file's size.
//
// A read finds its bytes in memory wherever the worker has been in time;
// where it has not (the first look at a file, a jump out of the window), the
// read goes to the file itself on the reader's thread. The owner keeps the
// audio callback from ever needing that: it holds the sound while the reader
// is starving() and lets it go once refilled(). A read returns short only
// at the file's real end, as the file itself says it.
//
// Nothing here waits for the worker: destroying the read-ahead leaves a
// worker stuck on a read to end by itself once the read returns.
class ReadAhead {
public:
    struct State;  // shared with the worker and the readers
    explicit ReadAhead(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Opens `path` (a regular file) and starts its worker; null when it can't be opened.
    static std::unique_ptr<ReadAhead> open(const std::string& path, const ReadAheadSizes& sizes = {});
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // A reader of the file from its start, owned by whoever closes it with
    // SDL_RWclose; it may outlive this object (its reads then go to the
    // file). One reader at a time, each call from one thread at a time;
    // null when SDL can't make one.
    SDL_RWops* reader();

    // The file's length in seconds, once known: the window grows to hold
    // `seconds_ahead` of it.
    void set_length(double seconds);

    // For the owner's frame: atomics only, no lock, no allocation.
    // The file's head and tail are in memory (all of a small file): what a
    // reader looks at as it opens the file is read without the disk.
    bool opened() const noexcept;
    // Whether opened() means all of the file: one no larger than its head and tail.
    bool whole_when_opened() const noexcept;
    // Waits until opened(), for at most `patience`, and not once a read of
    // the file has taken `slow_read`: the disk is slow, and nothing should
    // wait for it. Whether it is opened.
    bool wait_opened(std::chrono::milliseconds patience, std::chrono::milliseconds slow_read);
    // Whether a read of the file (the worker's, or a reader's that found
    // nothing in memory) has been under way for `slow_read` or longer.
    bool reading_for(std::chrono::milliseconds slow_read) const;
    bool starving() const noexcept;
    bool refilled() const noexcept;
    // Bytes in memory from the reader's position on without a gap.
    std::size_t buffered_ahead() const noexcept;
    // Bytes of buffer it holds.
    std::size_t memory() const noexcept;

private:
    std::shared_ptr<State> state_;
};
