/*
 * Exercises UniqueFd's ownership transfer and write_all's error and retry paths against real
 * kernel descriptors, with no mocks. Raw descriptor numbers are saved before an owner takes them,
 * so the tests can ask the kernel about them afterwards.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "system/unique_fd.h"

namespace {

// F_GETFD changes nothing and fails on a closed number; the answer holds only while nothing
// reopens that number.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenItsOwnerEndsOrMovesOn) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int read_fd = fds[0];
    const int write_fd = fds[1];
    {
        UniqueFd a(read_fd);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), read_fd);
        UniqueFd c(write_fd);
        c = std::move(b);  // the write end is closed, the read end moves over
        EXPECT_FALSE(is_open(write_fd));
        EXPECT_TRUE(is_open(read_fd));
    }
    EXPECT_FALSE(is_open(read_fd));
}

TEST(WriteAll, FailureCarriesErrno) {
    const UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(read_only);
    try {
        write_all(read_only.get(), "x");
        FAIL() << "expected std::system_error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
    }
}

TEST(WriteAll, DeliversEverythingThroughAFullNonBlockingPipe) {
    int fds[2];
    // O_NONBLOCK applies to both ends: a write into a full pipe and a read from an empty one fail
    // with EAGAIN instead of waiting.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    const UniqueFd reader(fds[0]);
    const UniqueFd writer(fds[1]);
    const std::string data(1 << 20, 'z');  // far more than the pipe holds
    std::string got;
    std::thread drain([&] {
        char buf[8192];
        // Stops by size because the writer stays open, so no end of file arrives.
        while (got.size() < data.size()) {
            const ssize_t n = ::read(reader.get(), buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            else std::this_thread::yield();
        }
    });
    write_all(writer.get(), data);
    drain.join();
    EXPECT_EQ(got, data);
}

}  // namespace
