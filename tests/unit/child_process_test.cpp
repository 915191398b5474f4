// The process module: a child's exit status survives moves, and a child whose
// group was ended without waiting is reaped by the one reaper.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "support/processes.h"
#include "system/child_process.h"

namespace {

bool no_children_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

std::optional<ChildProcess> exited_with(int status) {
    auto child = ChildProcess::spawn({"sh", "-c", "exit " + std::to_string(status)});
    if (!child) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!child->exited() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return child;
}

TEST(ChildProcess, ExitCodeSurvivesMoves) {
    std::optional<ChildProcess> child = exited_with(3);
    ASSERT_TRUE(child.has_value());
    ASSERT_EQ(child->exit_code(), 3);
    ChildProcess moved(std::move(*child));
    EXPECT_EQ(moved.exit_code(), 3) << "move construction";
    std::optional<ChildProcess> other = exited_with(5);
    ASSERT_TRUE(other.has_value());
    *other = std::move(moved);
    EXPECT_EQ(other->exit_code(), 3) << "move assignment";
}

TEST(ChildProcess, AnEndedGroupIsTheReapersAndNothingLingers) {
    auto child = ChildProcess::spawn({"sh", "-c", "sleep 30 & exec sleep 30"});
    ASSERT_TRUE(child.has_value());
    const pid_t pid = child->pid();
    child->end_group();
    EXPECT_EQ(child->pid(), -1) << "handed over and forgotten";
    child.reset();  // destroying it waits for nothing
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!no_children_left() && std::chrono::steady_clock::now() < deadline) {
        reap_ended_children();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(no_children_left());
    EXPECT_TRUE(process_ended(pid));
}

}  // namespace
