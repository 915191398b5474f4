#include "playback/read_ahead.h"

#include <SDL_error.h>
#include <SDL_rwops.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "system/interrupts.h"
#include "system/unique_fd.h"

namespace {
using Offset = std::uint64_t;
constexpr Offset NO_END = std::numeric_limits<Offset>::max();
constexpr std::size_t SMALLEST_RING = 4096;

// Reads until `len` bytes, the file's end or an error: the count, or -1
// when an error came before any byte.
long long pread_full(int fd, std::uint8_t* to, std::size_t len, Offset at) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::pread(fd, to + done, len - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done > 0 ? static_cast<long long>(done) : -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

// Pages are taken only as they are written, so a small file costs what it holds.
struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    static Buffer of(std::size_t n) { return {n ? std::make_unique_for_overwrite<std::uint8_t[]>(n) : nullptr, n}; }
};
}  // namespace

struct ReadAhead::State {
    UniqueFd fd;
    Offset opened_size = 0;
    ReadAheadSizes sizes;

    std::mutex mutex;  // never held across a read of the file
    std::condition_variable wake;
    bool stop = false;
    bool worker_waiting = false;

    // A larger file's first and last bytes: [0, head_len) and [tail_from, tail_from + tail_len).
    Buffer head;
    std::size_t head_len = 0;
    bool head_ready = false;
    Buffer tail;
    Offset tail_from = 0;
    std::size_t tail_len = 0;
    bool tail_ready = false;

    // The window: the file's bytes [start, end), byte o at ring[o % ring.size].
    Buffer ring;
    Offset start = 0;
    Offset end = 0;
    std::size_t wanted_ring = 0;
    Offset file_end = NO_END;  // where a read found the file's end, or an error

    Offset pos = 0;     // the reader's
    Offset follow = 0;  // where the window is to go on from

    double bytes_per_second = 0;  // 0 until the length is known
    std::atomic<std::size_t> ahead{0};
    std::atomic<bool> through_end{false};
    std::atomic<std::size_t> low_water{0};
    std::atomic<std::size_t> high_water{0};
    std::atomic<std::size_t> held{0};
    std::atomic<bool> opened{false};  // the head and the tail are in, or all of a small file
    std::condition_variable opened_now;
    // When the worker's read of the file began; none while it reads nothing.
    std::optional<std::chrono::steady_clock::time_point> reading_since;         // the worker's read
    std::optional<std::chrono::steady_clock::time_point> reader_reading_since;  // a reader's, from the file

    // ---- All below with the mutex held.

    // Where the file ends, after a read at `at` gave `got` bytes short of
    // what was asked: right after them, or where the file now says it does.
    Offset end_after_short_read(Offset at, std::size_t got) const {
        if (got > 0 || at == 0) return at + got;
        struct stat st {};
        return ::fstat(fd.get(), &st) == 0 ? std::min(at, static_cast<Offset>(st.st_size)) : at;
    }

    Offset size_known() const { return file_end != NO_END ? file_end : opened_size; }
    bool in_window(Offset at) const { return at >= start && at < end; }
    bool in_head(Offset at) const { return head_ready && at < head_len; }
    bool in_tail(Offset at) const { return tail_ready && at >= tail_from && at - tail_from < tail_len; }

    // The first byte from `at` on that is not in memory.
    Offset memory_run_end(Offset at) const {
        for (int i = 0; i < 4; ++i) {
            if (in_window(at))
                at = end;
            else if (in_head(at))
                at = head_len;
            else if (in_tail(at))
                at = tail_from + tail_len;
            else
                break;
        }
        return std::min(at, file_end);
    }

    std::size_t copy_out(Offset at, std::uint8_t* to, std::size_t n) const {
        if (in_window(at)) {
            n = static_cast<std::size_t>(std::min<Offset>(n, end - at));
            const std::size_t i = static_cast<std::size_t>(at % ring.size);
            const std::size_t first = std::min(n, ring.size - i);
            std::memcpy(to, ring.bytes.get() + i, first);
            std::memcpy(to + first, ring.bytes.get(), n - first);
            return n;
        }
        if (in_head(at)) {
            n = static_cast<std::size_t>(std::min<Offset>(n, head_len - at));
            std::memcpy(to, head.bytes.get() + at, n);
            return n;
        }
        if (in_tail(at)) {
            n = static_cast<std::size_t>(std::min<Offset>(n, tail_from + tail_len - at));
            std::memcpy(to, tail.bytes.get() + (at - tail_from), n);
            return n;
        }
        return 0;
    }

    // Where the window goes on from, after the reader moved.
    void place_window() {
        if (pos >= start && pos <= end) {
            follow = pos;
            return;
        }
        const Offset run = memory_run_end(pos);
        if (run >= start && run <= end)
            follow = start;  // the head or the tail leads into the window: keep it
        else if (run < size_known())
            follow = run;  // the window starts again where memory ends
        // else memory holds everything from here to the end
    }

    Offset keep_from() const { return follow > sizes.behind ? follow - sizes.behind : 0; }
    // Bytes the worker may fill, once what lies behind the reader is let go.
    std::size_t room() const {
        const Offset droppable = keep_from() > start ? std::min(keep_from(), end) - start : 0;
        return static_cast<std::size_t>(ring.size - (end - start) + droppable);
    }
    bool window_moves() const { return (follow < start || follow > end + sizes.chunk) && follow < file_end; }

    bool has_work() const {
        if (stop || !head_ready || !tail_ready || wanted_ring > ring.size || window_moves()) return true;
        if (end >= file_end) return false;
        const std::size_t free = room();
        const std::size_t worth = std::min(sizes.chunk, ring.size / 4);
        return free >= worth || (free > 0 && end + free >= opened_size);
    }

    void measure() {
        if (!opened.load(std::memory_order_relaxed) && head_ready && tail_ready &&
            (head.size > 0 || (start == 0 && end >= size_known()))) {
            opened.store(true, std::memory_order_release);
            opened_now.notify_all();
        }
        const Offset run = memory_run_end(pos);
        ahead.store(static_cast<std::size_t>(run > pos ? run - pos : 0), std::memory_order_relaxed);
        through_end.store(run >= size_known(), std::memory_order_relaxed);
    }

    void set_thresholds() {
        const auto seconds = [&](double s) { return static_cast<std::size_t>(s * bytes_per_second); };
        const std::size_t ring_size = std::max(ring.size, wanted_ring);
        const std::size_t high = std::min(std::max(sizes.high_water, seconds(3)), ring_size / 2);
        high_water.store(high, std::memory_order_relaxed);
        low_water.store(std::min(std::max(sizes.low_water, seconds(1)), high / 2), std::memory_order_relaxed);
        held.store(std::max(ring.size, wanted_ring) + head.size + tail.size, std::memory_order_relaxed);
    }

    void nudge() {
        if (worker_waiting && has_work()) wake.notify_one();
    }

    // The reader's read: from memory where it can, else from the file.
    std::size_t read(std::uint8_t* to, std::size_t n) {
        std::unique_lock lock(mutex);
        std::size_t done = 0;
        while (done < n && pos < file_end) {
            const std::size_t want = static_cast<std::size_t>(std::min<Offset>(n - done, file_end - pos));
            if (const std::size_t got = copy_out(pos, to + done, want)) {
                pos += got;
                done += got;
                continue;
            }
            // Not in memory (yet): the worker goes on from here meanwhile.
            const Offset at = pos;
            follow = at;
            nudge();
            reader_reading_since = std::chrono::steady_clock::now();
            lock.unlock();
            const long long r = pread_full(fd.get(), to + done, want, at);
            const int error = errno;
            lock.lock();
            reader_reading_since.reset();
            if (r < 0) {
                if (done == 0) SDL_SetError("read: %s", std::strerror(error));
                break;
            }
            pos = at + static_cast<Offset>(r);
            done += static_cast<std::size_t>(r);
            if (static_cast<std::size_t>(r) < want) {
                file_end = std::min(file_end, end_after_short_read(at, static_cast<std::size_t>(r)));
                break;
            }
        }
        place_window();
        measure();
        nudge();
        return done;
    }

    long long seek(long long offset, int whence) {
        const std::lock_guard lock(mutex);
        long long base = 0;
        if (whence == RW_SEEK_CUR)
            base = static_cast<long long>(pos);
        else if (whence == RW_SEEK_END)
            base = static_cast<long long>(size_known());
        else if (whence != RW_SEEK_SET)
            return SDL_SetError("seek: no such origin");
        if (base + offset < 0) return SDL_SetError("seek: before the start");
        if (static_cast<Offset>(base + offset) == pos) return base + offset;  // a tell
        pos = static_cast<Offset>(base + offset);
        place_window();
        measure();
        nudge();
        return base + offset;
    }

    // ---- The worker's steps, each entered and left with the mutex held.

    long long worker_read(std::unique_lock<std::mutex>& lock, std::uint8_t* to, std::size_t len, Offset at) {
        reading_since = std::chrono::steady_clock::now();
        lock.unlock();
        const long long r = pread_full(fd.get(), to, len, at);
        lock.lock();
        reading_since.reset();
        return r;
    }

    void fill_pinned(std::unique_lock<std::mutex>& lock, Buffer& buffer, Offset from, std::size_t& len, bool& ready) {
        const long long r = worker_read(lock, buffer.bytes.get(), buffer.size, from);
        len = r > 0 ? static_cast<std::size_t>(r) : 0;
        ready = true;
        if (len < buffer.size) file_end = std::min(file_end, end_after_short_read(from, len));
    }

    void grow(std::unique_lock<std::mutex>& lock) {
        const std::size_t size = wanted_ring;
        lock.unlock();
        Buffer bigger = Buffer::of(size);
        lock.lock();
        // Only this thread moves the window, so it is as it was.
        for (Offset o = start; o < end;) {
            const std::size_t from = static_cast<std::size_t>(o % ring.size);
            const std::size_t to = static_cast<std::size_t>(o % size);
            const std::size_t n = static_cast<std::size_t>(std::min<Offset>({end - o, ring.size - from, size - to}));
            std::memcpy(bigger.bytes.get() + to, ring.bytes.get() + from, n);
            o += n;
        }
        ring = std::move(bigger);
        set_thresholds();
    }

    void fill_window(std::unique_lock<std::mutex>& lock) {
        if (window_moves()) start = end = follow;
        if (keep_from() > start && end - start + sizes.chunk > ring.size) start = std::min(keep_from(), end);
        const std::size_t free = static_cast<std::size_t>(ring.size - (end - start));
        const std::size_t at_index = static_cast<std::size_t>(end % ring.size);
        const std::size_t len = std::min({sizes.chunk, free, ring.size - at_index});
        if (len == 0) return;
        const Offset at = end;
        const long long r = worker_read(lock, ring.bytes.get() + at_index, len, at);
        if (window_moves() || at != end) return;  // the reader went elsewhere meanwhile
        if (r > 0) end += static_cast<Offset>(r);
        if (r < static_cast<long long>(len)) file_end = std::min(file_end, end_after_short_read(at, end - at));
    }

    // No alternate signal stack, unlike the threads that run a library's
    // parser: nothing here recurses, so a fault is rescued on this thread's
    // own stack, and the thread allocates nothing once started.
    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            worker_waiting = true;
            wake.wait(lock, [&] { return has_work(); });
            worker_waiting = false;
            if (stop) return;
            if (!head_ready)
                fill_pinned(lock, head, 0, head_len, head_ready);
            else if (!tail_ready)
                fill_pinned(lock, tail, tail_from, tail_len, tail_ready);
            else if (wanted_ring > ring.size)
                grow(lock);
            else
                fill_window(lock);
            measure();
        }
    }
};

namespace {
// The RWops' own part: the state, shared with the read-ahead and its worker.
struct Reader {
    std::shared_ptr<ReadAhead::State> state;
};

ReadAhead::State& state_of(SDL_RWops* rw) { return *static_cast<Reader*>(rw->hidden.unknown.data1)->state; }

Sint64 SDLCALL rw_size(SDL_RWops* rw) {
    ReadAhead::State& s = state_of(rw);
    const std::lock_guard lock(s.mutex);
    return static_cast<Sint64>(s.size_known());
}

Sint64 SDLCALL rw_seek(SDL_RWops* rw, Sint64 offset, int whence) { return state_of(rw).seek(offset, whence); }

size_t SDLCALL rw_read(SDL_RWops* rw, void* ptr, size_t size, size_t maxnum) {
    if (size == 0 || maxnum == 0) return 0;
    if (maxnum > std::numeric_limits<std::size_t>::max() / size) maxnum = std::numeric_limits<std::size_t>::max() / size;
    ReadAhead::State& s = state_of(rw);
    const std::size_t got = s.read(static_cast<std::uint8_t*>(ptr), size * maxnum);
    // Whole objects only, as SDL's own readers do; the part of one is read again.
    if (const std::size_t part = got % size) s.seek(-static_cast<long long>(part), RW_SEEK_CUR);
    return got / size;
}

size_t SDLCALL rw_write(SDL_RWops*, const void*, size_t, size_t) {
    SDL_SetError("write: read only");
    return 0;
}

int SDLCALL rw_close(SDL_RWops* rw) {
    const std::unique_ptr<Reader> reader(static_cast<Reader*>(rw->hidden.unknown.data1));
    SDL_FreeRW(rw);
    return 0;
}
}  // namespace

std::unique_ptr<ReadAhead> ReadAhead::open(const std::string& path, const ReadAheadSizes& sizes) {
    struct stat st {};
    UniqueFd fd = open_regular_file(path.c_str(), &st);
    if (!fd) return nullptr;
    auto s = std::make_shared<State>();
    s->fd = std::move(fd);
    s->opened_size = static_cast<Offset>(st.st_size);
    s->sizes = sizes;
    s->sizes.chunk = std::max<std::size_t>(s->sizes.chunk, 1);
    // A file no larger than the window is held whole; one no larger than
    // its head and tail together needs no head or tail of its own.
    s->ring = Buffer::of(std::max({std::min<std::size_t>(static_cast<std::size_t>(s->opened_size), sizes.window),
                                   SMALLEST_RING, std::size_t{1}}));
    if (s->opened_size <= sizes.head + sizes.tail) {
        s->head_ready = s->tail_ready = true;
    } else {
        s->head = Buffer::of(sizes.head);
        s->tail = Buffer::of(sizes.tail);
        s->tail_from = s->opened_size - s->tail.size;
        s->head_ready = s->head.size == 0;
        s->tail_ready = s->tail.size == 0;
    }
    s->wanted_ring = s->ring.size;
    s->set_thresholds();
    s->measure();
    try {
        const HandledSignalsBlocked signals_blocked;
        std::thread([s] { s->work(); }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::make_unique<ReadAhead>(s);
}

ReadAhead::~ReadAhead() {
    const std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->wake.notify_one();
}

SDL_RWops* ReadAhead::reader() {
    SDL_RWops* rw = SDL_AllocRW();
    if (!rw) return nullptr;
    {
        const std::lock_guard lock(state_->mutex);
        state_->pos = 0;
        state_->place_window();
        state_->measure();
        state_->nudge();
    }
    rw->type = SDL_RWOPS_UNKNOWN;
    rw->size = rw_size;
    rw->seek = rw_seek;
    rw->read = rw_read;
    rw->write = rw_write;
    rw->close = rw_close;
    rw->hidden.unknown.data1 = std::make_unique<Reader>(Reader{state_}).release();
    return rw;
}

void ReadAhead::set_length(double seconds) {
    if (!(seconds > 0)) return;
    State& s = *state_;
    const std::lock_guard lock(s.mutex);
    s.bytes_per_second = static_cast<double>(s.opened_size) / seconds;
    if (s.opened_size > s.ring.size) {
        const double wanted = std::min({s.sizes.seconds_ahead * s.bytes_per_second,
                                        static_cast<double>(s.sizes.window_limit), static_cast<double>(s.opened_size)});
        if (wanted > static_cast<double>(s.ring.size)) s.wanted_ring = static_cast<std::size_t>(wanted);
    }
    s.set_thresholds();
    s.nudge();
}

bool ReadAhead::starving() const noexcept {
    return !state_->through_end.load(std::memory_order_relaxed) &&
           state_->ahead.load(std::memory_order_relaxed) < state_->low_water.load(std::memory_order_relaxed);
}

bool ReadAhead::refilled() const noexcept {
    return state_->through_end.load(std::memory_order_relaxed) ||
           state_->ahead.load(std::memory_order_relaxed) >= state_->high_water.load(std::memory_order_relaxed);
}

bool ReadAhead::opened() const noexcept { return state_->opened.load(std::memory_order_acquire); }

bool ReadAhead::whole_when_opened() const noexcept { return state_->head.size == 0; }  // set before the worker starts

bool ReadAhead::wait_opened(std::chrono::milliseconds patience, std::chrono::milliseconds slow_read) {
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock lock(s.mutex);
    while (!s.opened.load(std::memory_order_acquire)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (s.reading_since && now - *s.reading_since >= slow_read)) return false;
        s.opened_now.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

bool ReadAhead::reading_for(std::chrono::milliseconds slow_read) const {
    State& s = *state_;
    const std::lock_guard lock(s.mutex);
    const auto now = std::chrono::steady_clock::now();
    return (s.reading_since && now - *s.reading_since >= slow_read) ||
           (s.reader_reading_since && now - *s.reader_reading_since >= slow_read);
}

std::size_t ReadAhead::buffered_ahead() const noexcept { return state_->ahead.load(std::memory_order_relaxed); }

std::size_t ReadAhead::memory() const noexcept { return state_->held.load(std::memory_order_relaxed); }
