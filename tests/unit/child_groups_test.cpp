// The table of children's process groups: the reaper is handed only the
// groups marked ended, and the crash handler's running ones stay put.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <set>
#include <vector>

#include "system/child_groups.h"

namespace {

// Above the kernel's largest pid_max, so no real process has them; groups of
// other tests' children still in the table are below and left alone.
constexpr pid_t FAKE = 5'000'000;

std::vector<pid_t> handed;
std::set<pid_t> reapable;

bool fake_reap(pid_t group) {
    if (group < FAKE) return false;
    handed.push_back(group);
    return reapable.count(group) == 1;
}

std::vector<pid_t> reap_round() {
    handed.clear();
    forget_reaped_child_groups(fake_reap);
    return handed;
}

TEST(ChildGroups, TheReaperIsHandedOnlyEndedGroupsAndForgetsWhatItReaps) {
    const pid_t a = FAKE + 1, b = FAKE + 2;
    reapable.clear();
    ASSERT_TRUE(note_child_group(a));
    ASSERT_TRUE(note_child_group(b));
    EXPECT_EQ(reap_round(), std::vector<pid_t>{}) << "running groups are the crash handler's";

    EXPECT_TRUE(note_child_group_ended(b));
    EXPECT_FALSE(note_child_group_ended(b)) << "ended already";
    EXPECT_FALSE(note_child_group_ended(FAKE + 3)) << "never noted";
    EXPECT_EQ(reap_round(), std::vector<pid_t>{b});
    EXPECT_EQ(reap_round(), std::vector<pid_t>{b}) << "not reaped yet: kept for the next round";
    reapable.insert(b);
    EXPECT_EQ(reap_round(), std::vector<pid_t>{b});
    EXPECT_EQ(reap_round(), std::vector<pid_t>{}) << "reaped and forgotten";

    EXPECT_TRUE(note_child_group_ended(a)) << "still noted as running";
    forget_child_group(a);
    EXPECT_EQ(reap_round(), std::vector<pid_t>{}) << "forgotten whether running or ended";
}

TEST(ChildGroups, AFullTableLeavesTheNewestOutUntilASlotIsFree) {
    std::vector<pid_t> noted;
    for (pid_t g = FAKE + 100; noted.size() <= MAX_NOTED_CHILD_GROUPS && note_child_group(g); ++g) noted.push_back(g);
    ASSERT_FALSE(noted.empty());
    EXPECT_LE(noted.size(), MAX_NOTED_CHILD_GROUPS);
    const pid_t newest = noted.back() + 1;
    EXPECT_FALSE(note_child_group(newest)) << "full";
    EXPECT_FALSE(note_child_group_ended(newest)) << "left out, so never noted";

    forget_child_group(noted.front());
    EXPECT_TRUE(note_child_group(newest)) << "a forgotten group frees its slot";
    forget_child_group(newest);
    for (const pid_t g : noted) forget_child_group(g);
    EXPECT_TRUE(note_child_group(newest)) << "the table is empty again";
    forget_child_group(newest);
}

}  // namespace
