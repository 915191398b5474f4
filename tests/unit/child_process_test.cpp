// The process module: a moved child is its new owner's, and a child whose
// group was ended without waiting, or let go, is reaped by the one reaper,
// however many children there are at once. The children tell their own pids.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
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

// A child that tells its pid on its first line, then sleeps (with a
// grandchild in its group when asked).
constexpr const char* TELLS_PID = "echo $$; exec sleep 30";
constexpr const char* TELLS_PID_WITH_GRANDCHILD = "echo $$; sleep 30 & exec sleep 30";

pid_t told_pid(const ChildProcess& child) { return ::told_pid(child.stdout_fd()); }

// Reaps as the loop does, until nothing of ours is left or 10 s have passed.
bool reaped_all() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!no_children_left() && std::chrono::steady_clock::now() < deadline) {
        reap_ended_children();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return no_children_left();
}

TEST(ChildProcess, AMovedChildIsItsNewOwnersToEnd) {
    auto child = ChildProcess::spawn({"sh", "-c", TELLS_PID});
    ASSERT_TRUE(child.has_value());
    const pid_t first = told_pid(*child);
    ASSERT_GT(first, 0);
    ChildProcess moved(std::move(*child));
    child->end();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a kill would have landed by now
    EXPECT_FALSE(process_ended(first)) << "the moved-from owner still ended it";

    auto other = ChildProcess::spawn({"sh", "-c", TELLS_PID});
    ASSERT_TRUE(other.has_value());
    const pid_t second = told_pid(*other);
    ASSERT_GT(second, 0);
    *other = std::move(moved);
    EXPECT_TRUE(ended_within(second, std::chrono::seconds(10))) << "move assignment kept the child it replaced";
    EXPECT_FALSE(process_ended(first)) << "move assignment ended the child it took";
    other->end();
    EXPECT_TRUE(ended_within(first, std::chrono::seconds(10))) << "the new owner could not end it";
    EXPECT_TRUE(reaped_all());
}

TEST(ChildProcess, AnEndedGroupIsTheReapersAndNothingLingers) {
    auto child = ChildProcess::spawn({"sh", "-c", TELLS_PID_WITH_GRANDCHILD});
    ASSERT_TRUE(child.has_value());
    const pid_t pid = told_pid(*child);
    ASSERT_GT(pid, 0);
    child->end();
    EXPECT_TRUE(child->exited()) << "handed over and forgotten";
    child.reset();  // destroying it waits for nothing
    EXPECT_TRUE(reaped_all());
    EXPECT_TRUE(process_ended(pid));
}

TEST(ChildProcess, OneLetGoWithoutEndingIsKilledAndLeftToTheReaper) {
    auto child = ChildProcess::spawn({"sh", "-c", TELLS_PID_WITH_GRANDCHILD});
    ASSERT_TRUE(child.has_value());
    const pid_t pid = told_pid(*child);
    ASSERT_GT(pid, 0);
    child.reset();
    EXPECT_TRUE(ended_within(pid, std::chrono::seconds(10)));
    EXPECT_TRUE(reaped_all()) << "the group, grandchild included, outlived its owner";
}

// A background child starts ten steps nicer than the thread that starts it
// (at most 19), the others at its own niceness, and the starting thread
// keeps its own. Each case runs on a thread of its own niceness, as Linux
// keeps it per thread.
TEST(ChildProcess, ABackgroundChildRunsNicerAndTheStarterKeepsItsPriority) {
    struct Case {
        int starter_step;  // over this process's niceness
        ChildPriority priority;
        int child_step;  // over the starter's, before the cap at 19
    };
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    for (const Case c : {Case{0, ChildPriority::same, 0}, Case{0, ChildPriority::background, 10},
                         Case{5, ChildPriority::same, 0}, Case{5, ChildPriority::background, 10},
                         Case{15, ChildPriority::background, 10}}) {
        const int starter = std::min(own + c.starter_step, 19);
        std::optional<int> child_nice;
        std::optional<int> starter_after;
        std::thread([&] {
            const auto self = static_cast<id_t>(::gettid());
            if (::setpriority(PRIO_PROCESS, self, starter) != 0) return;
            auto child = ChildProcess::spawn({"sh", "-c", TELLS_PID}, c.priority);
            if (!child) return;
            const pid_t pid = told_pid(*child);
            if (pid > 0) child_nice = process_nice(pid);
            errno = 0;
            const int after = ::getpriority(PRIO_PROCESS, self);
            if (errno == 0) starter_after = after;
        }).join();
        SCOPED_TRACE("starter at nice " + std::to_string(starter) +
                     (c.priority == ChildPriority::background ? ", background child" : ", child as the player"));
        ASSERT_TRUE(child_nice) << "no child, or its niceness could not be read";
        EXPECT_EQ(*child_nice, std::min(starter + c.child_step, 19));
        EXPECT_EQ(starter_after, starter) << "the starting thread's own priority changed";
    }
    EXPECT_TRUE(reaped_all());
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
            if (auto child = ChildProcess::spawn({"sh", "-c", TELLS_PID})) children.push_back(std::move(*child));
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
    for (ChildProcess& child : children) pids.push_back(told_pid(child));
    for (ChildProcess& child : children) {
        child.end();
        if (!child.exited()) return fail("a child was kept after it ended");
    }
    for (const pid_t pid : pids)
        if (gone(pid)) return fail("ending a child waited for it");
    children.clear();
    if (!reaped_within(pids)) return fail("an ended child was never reaped");

    // Every group is noted, so the crash handler reaches them all.
    children = start_all();
    if (children.size() != count) return fail("a child was refused the second time");
    pids.clear();
    for (ChildProcess& child : children) pids.push_back(told_pid(child));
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
