// The process module: a child's exit status survives moves, and a child whose
// group was ended without waiting is reaped by the one reaper, however many
// children there are at once.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/processes.h"
#include "system/child_groups.h"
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
    child->end();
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

// More children at once than a block of the group table holds. Run in a
// process of its own, so the table it grows is not the other tests'.
int more_children_than_a_block() {
    const std::size_t count = MAX_NOTED_CHILD_GROUPS + 4;
    auto fail = [](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        return 1;
    };
    auto start_all = [&] {
        std::vector<ChildProcess> children;
        for (std::size_t i = 0; i < count; ++i)
            if (auto child = ChildProcess::spawn({"sleep", "30"})) children.push_back(std::move(*child));
        return children;
    };
    auto gone = [](pid_t pid) { return pid > 0 && process_state(pid) == '?'; };
    auto reaped_within = [&](const std::vector<pid_t>& pids) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            reap_ended_children();
            bool all = no_children_left();
            for (const pid_t pid : pids) all = all && gone(pid);
            if (all) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };

    // Ended as a frame ends them: none is waited for, and the reaper collects every one.
    std::vector<ChildProcess> children = start_all();
    if (children.size() != count) return fail("a child was refused");
    std::vector<pid_t> pids;
    for (ChildProcess& child : children) {
        pids.push_back(child.pid());
        child.end();
        if (child.pid() != -1) return fail("a child was kept after it ended");
    }
    for (const pid_t pid : pids)
        if (gone(pid)) return fail("ending a child waited for it");
    children.clear();
    if (!reaped_within(pids)) return fail("an ended child was never reaped");

    // Every group is noted, so the crash handler reaches them all.
    children = start_all();
    if (children.size() != count) return fail("a child was refused the second time");
    pids.clear();
    for (const ChildProcess& child : children) pids.push_back(child.pid());
    kill_running_child_groups();
    for (ChildProcess& child : children) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!child.exited() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!child.exited()) return fail("a group the crash handler missed");
    }
    children.clear();
    if (!reaped_within(pids)) return fail("a child outlived the test");
    return 0;
}

TEST(ChildProcess, MoreChildrenThanABlockHoldsAreAllNotedEndedAndReapedWithoutWaiting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(more_children_than_a_block()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
