#include <gtest/gtest.h>

#include <SDL_rwops.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "playback/read_ahead.h"
#include "support/temp_dir.h"

namespace {

// A byte that says where it is, so a read from the wrong place shows.
std::uint8_t byte_at(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

void write_pattern(const std::string& path, std::size_t size) {
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(byte_at(i));
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

// Small sizes, so a file of a few hundred kilobytes crosses every edge.
ReadAheadSizes small_sizes() {
    ReadAheadSizes s;
    s.window = 64 << 10;
    s.window_limit = 256 << 10;
    s.head = 8 << 10;
    s.tail = 8 << 10;
    s.chunk = 4 << 10;
    s.behind = 8 << 10;
    s.low_water = 8 << 10;
    s.high_water = 16 << 10;
    return s;
}

struct RwopsCloser {
    void operator()(SDL_RWops* rw) const { SDL_RWclose(rw); }
};
using Rwops = std::unique_ptr<SDL_RWops, RwopsCloser>;

bool eventually(const std::function<bool()>& done, double seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Reads `n` at `at` and checks every byte against the file's; the count read.
std::size_t read_checked(SDL_RWops* rw, std::uint64_t at, std::size_t n) {
    EXPECT_EQ(SDL_RWseek(rw, static_cast<Sint64>(at), RW_SEEK_SET), static_cast<Sint64>(at));
    std::vector<std::uint8_t> got(n);
    const std::size_t count = SDL_RWread(rw, got.data(), 1, n);
    for (std::size_t i = 0; i < count; ++i)
        if (got[i] != byte_at(at + i)) {
            ADD_FAILURE() << "byte " << at + i << " is wrong";
            break;
        }
    EXPECT_EQ(SDL_RWtell(rw), static_cast<Sint64>(at + count));
    return count;
}

TEST(ReadAhead, ReadsAndSeeksGiveTheFilesBytesAcrossTheWindowHeadAndTail) {
    TempDir dir;
    // Smaller than the head and the tail together, smaller than the window
    // (held whole), a little larger, and much larger.
    for (const std::size_t size : {std::size_t{10000}, std::size_t{50000}, std::size_t{70000}, std::size_t{600000}}) {
        SCOPED_TRACE(size);
        const std::string path = dir / std::to_string(size);
        write_pattern(path, size);
        auto ahead = ReadAhead::open(path, small_sizes());
        ASSERT_TRUE(ahead);
        Rwops rw(ahead->reader());
        ASSERT_TRUE(rw);
        EXPECT_EQ(SDL_RWsize(rw.get()), static_cast<Sint64>(size));

        // Straight through in decoder-sized reads, as playing does.
        std::uint64_t at = 0;
        while (at < size) {
            const std::size_t n = read_checked(rw.get(), at, 3000);
            ASSERT_EQ(n, std::min<std::size_t>(3000, size - at)) << "short before the end, at " << at;
            at += n;
        }
        // Jumps: back within what is kept, far back, to the tail and the
        // head, across the end, at the end, and in between at random.
        std::mt19937 rng(7);
        std::vector<std::uint64_t> targets = {at - 2000, 10, size - 5000, 100, size - 1, size, 0, size / 2, size + 10};
        for (int i = 0; i < 200; ++i) targets.push_back(rng() % size);
        for (const std::uint64_t target : targets) {
            const std::size_t n = 1 + rng() % 20000;
            const std::size_t expected = target >= size ? 0 : std::min<std::size_t>(n, size - target);
            ASSERT_EQ(read_checked(rw.get(), target, n), expected) << "at " << target;
            // And on from there, as a decoder goes on after a seek.
            if (target + n < size) {
                ASSERT_EQ(read_checked(rw.get(), target + n, 500), std::min<std::size_t>(500, size - target - n));
            }
        }
        EXPECT_EQ(SDL_RWsize(rw.get()), static_cast<Sint64>(size));
    }
}

TEST(ReadAhead, ReadsWholeObjectsAndEndsExactlyAtTheFilesEnd) {
    TempDir dir;
    const std::string path = dir / "f";
    write_pattern(path, 100003);
    auto ahead = ReadAhead::open(path, small_sizes());
    ASSERT_TRUE(ahead);
    Rwops rw(ahead->reader());
    // 100003 bytes hold 25000 objects of 4 and 3 bytes over: the part is not taken.
    std::vector<std::uint8_t> buffer(200000);
    EXPECT_EQ(SDL_RWread(rw.get(), buffer.data(), 4, 50000), 25000u);
    EXPECT_EQ(SDL_RWtell(rw.get()), 100000);
    EXPECT_EQ(SDL_RWread(rw.get(), buffer.data(), 1, 10), 3u);
    EXPECT_EQ(SDL_RWread(rw.get(), buffer.data(), 1, 10), 0u);
    EXPECT_EQ(SDL_RWseek(rw.get(), -3, RW_SEEK_END), 100000);
    EXPECT_EQ(SDL_RWread(rw.get(), buffer.data(), 3, 1), 1u);
    EXPECT_EQ(buffer[2], byte_at(100002));
    EXPECT_LT(SDL_RWseek(rw.get(), -1, RW_SEEK_SET), 0);
}

TEST(ReadAhead, HoldsWhatItReadWhenTheFileShrinksAndThenEndsWhereTheFileNowDoes) {
    TempDir dir;
    const std::string path = dir / "f";
    constexpr std::size_t size = 600000;
    write_pattern(path, size);
    auto ahead = ReadAhead::open(path, small_sizes());
    ASSERT_TRUE(ahead);
    Rwops rw(ahead->reader());
    // As the layer does: the first read comes once the head and tail are
    // in, so it is served from memory and the window goes on from the start.
    ASSERT_TRUE(eventually([&] { return ahead->opened(); }));
    ASSERT_EQ(read_checked(rw.get(), 0, 1000), 1000u);
    // The window is full and nothing behind the reader may go yet. It
    // starts at 0, or just past the head where the first read found only
    // the head in memory.
    const std::size_t held = small_sizes().window;
    const std::size_t head = small_sizes().head;
    ASSERT_TRUE(eventually([&] {
        const std::size_t ahead_now = ahead->buffered_ahead();
        return ahead_now == held - 1000 || ahead_now == head + held - 1000;
    }));
    ASSERT_EQ(::truncate(path.c_str(), 100000), 0);
    // What was read ahead is still there; from there on the file ends at
    // its new length, with no wait and no error.
    EXPECT_EQ(read_checked(rw.get(), 1000, held - 1000), held - 1000);
    std::vector<std::uint8_t> rest(size);
    EXPECT_EQ(SDL_RWread(rw.get(), rest.data(), 1, rest.size()), 100000 - held);
    EXPECT_EQ(SDL_RWread(rw.get(), rest.data(), 1, rest.size()), 0u);
    EXPECT_EQ(SDL_RWsize(rw.get()), 100000);
}

TEST(ReadAhead, StarvesAfterAJumpOutOfWhatItHoldsAndRefillsByItself) {
    TempDir dir;
    const std::string path = dir / "f";
    write_pattern(path, 600000);
    // A byte a read: the worker takes thousands of reads to leave a
    // starving reader, where one read of a cached file is done before the
    // test looks (the seek wakes the worker, which may run first).
    ReadAheadSizes sizes = small_sizes();
    sizes.chunk = 1;
    auto ahead = ReadAhead::open(path, sizes);
    ASSERT_TRUE(ahead);
    Rwops rw(ahead->reader());
    ASSERT_TRUE(eventually([&] { return ahead->refilled(); }));
    EXPECT_FALSE(ahead->starving());
    // Nothing is read there yet: the owner would hold the sound. Should the
    // worker still win, the jump is made back and forth until one is seen; a
    // read-ahead that never starves shows in all ten.
    int seen_starving = 0;
    for (int jump = 0; jump < 10 && seen_starving == 0; ++jump) {
        const Sint64 to = jump % 2 == 0 ? 300000 : 150000;
        ASSERT_EQ(SDL_RWseek(rw.get(), to, RW_SEEK_SET), to);
        seen_starving += ahead->starving() ? 1 : 0;
        ASSERT_TRUE(eventually([&] { return ahead->refilled(); }));
        EXPECT_FALSE(ahead->starving());
    }
    EXPECT_EQ(seen_starving, 1) << "no jump out of the window was seen as starving";
    ASSERT_EQ(SDL_RWseek(rw.get(), 300000, RW_SEEK_SET), 300000);
    ASSERT_TRUE(eventually([&] { return ahead->refilled(); }));
    // Refilled says enough is there to sound again; the worker goes on
    // filling behind it, by itself.
    EXPECT_TRUE(eventually([&] { return ahead->buffered_ahead() >= 16u << 10; }));
    EXPECT_EQ(read_checked(rw.get(), 300000, 16 << 10), 16u << 10);
    // Near the end the rest of the file is in memory: never starving there.
    ASSERT_EQ(SDL_RWseek(rw.get(), 600000 - 100, RW_SEEK_SET), 600000 - 100);
    EXPECT_FALSE(ahead->starving());
    EXPECT_TRUE(ahead->refilled());
}

TEST(ReadAhead, OnceOpenedHoldsTheHeadAndTheTailThatAReaderOpensTheFileBy) {
    TempDir dir;
    for (const std::size_t size : {std::size_t{12000}, std::size_t{600000}}) {
        SCOPED_TRACE(size);
        const std::string path = dir / std::to_string(size);
        write_pattern(path, size);
        auto ahead = ReadAhead::open(path, small_sizes());
        ASSERT_TRUE(ahead);
        ASSERT_TRUE(ahead->wait_opened(std::chrono::seconds(20), std::chrono::seconds(20)));
        EXPECT_TRUE(ahead->opened());
        // Zeros over the file: what still reads as it was can only come from memory.
        std::ofstream(path, std::ios::binary | std::ios::in).write(std::string(size, '\0').data(),
                                                                   static_cast<std::streamsize>(size));
        Rwops rw(ahead->reader());
        // The window reads on from the start meanwhile, so only a small
        // file's head stays as it was for sure; every tail does.
        if (size < (16u << 10)) {
            EXPECT_EQ(read_checked(rw.get(), 0, 8 << 10), 8u << 10);
        }
        EXPECT_EQ(read_checked(rw.get(), size - (8 << 10), 8 << 10), 8u << 10);
    }
}

TEST(ReadAhead, MemoryStaysBoundedForAFourGigabyteFile) {
    TempDir dir;
    const std::string path = dir / "big.wav";
    constexpr std::uint64_t size = 4ull << 30;
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << "no sparse files here";
        ::close(fd);
    }
    const ReadAheadSizes sizes;
    auto ahead = ReadAhead::open(path, sizes);
    ASSERT_TRUE(ahead);
    const std::size_t bound = sizes.window + sizes.head + sizes.tail;
    EXPECT_LE(ahead->memory(), bound);
    // CD audio: 10 s is well within the smallest window.
    ahead->set_length(static_cast<double>(size) / 176400);
    EXPECT_LE(ahead->memory(), bound);
    Rwops rw(ahead->reader());
    std::vector<std::uint8_t> buffer(1 << 20);
    for (int i = 0; i < 24; ++i) ASSERT_EQ(SDL_RWread(rw.get(), buffer.data(), 1, buffer.size()), buffer.size());
    ASSERT_EQ(SDL_RWseek(rw.get(), 2ll << 30, RW_SEEK_SET), 2ll << 30);
    ASSERT_EQ(SDL_RWread(rw.get(), buffer.data(), 1, buffer.size()), buffer.size());
    ASSERT_EQ(SDL_RWseek(rw.get(), -100, RW_SEEK_END), static_cast<Sint64>(size - 100));
    EXPECT_EQ(SDL_RWread(rw.get(), buffer.data(), 1, buffer.size()), 100u);
    EXPECT_LE(ahead->memory(), bound);
    // A file of a far higher rate gets 10 s of it, up to the limit.
    ahead->set_length(10);
    EXPECT_EQ(ahead->memory(), sizes.window_limit + sizes.head + sizes.tail);
    ASSERT_EQ(SDL_RWseek(rw.get(), 1ll << 30, RW_SEEK_SET), 1ll << 30);
    ASSERT_TRUE(eventually([&] { return ahead->refilled(); }));
    EXPECT_GE(ahead->buffered_ahead(), sizes.window_limit / 2);
}

TEST(ReadAhead, ItsReaderGoesOnAfterTheReadAheadIsGone) {
    TempDir dir;
    const std::string path = dir / "f";
    write_pattern(path, 300000);
    auto ahead = ReadAhead::open(path, small_sizes());
    ASSERT_TRUE(ahead);
    Rwops rw(ahead->reader());
    ahead.reset();
    std::uint64_t at = 0;
    while (at < 300000) at += read_checked(rw.get(), at, 7000);
    EXPECT_EQ(at, 300000u);
}

TEST(ReadAhead, OpensOnlyRegularFiles) {
    TempDir dir;
    EXPECT_FALSE(ReadAhead::open(dir / "missing"));
    EXPECT_FALSE(ReadAhead::open(dir.path()));
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_FALSE(ReadAhead::open(fifo));
}

}  // namespace
