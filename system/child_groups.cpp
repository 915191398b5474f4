#include "system/child_groups.h"

#include <signal.h>

#include <atomic>

namespace {
// A group and its state change together, in one compare-and-swap, so the
// handler never sees a group without its state.
struct NotedGroup {
    pid_t group = 0;
    ChildGroupState state = ChildGroupState::free;
};
static_assert(sizeof(NotedGroup) == sizeof(pid_t) + sizeof(ChildGroupState), "no padding for the swap to compare");
static_assert(std::atomic<NotedGroup>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

std::atomic<NotedGroup> g_child_groups[MAX_NOTED_CHILD_GROUPS];

// Moves the slot holding exactly `from` to `to`; false where none does.
bool swap_slot(NotedGroup from, NotedGroup to) {
    for (std::atomic<NotedGroup>& slot : g_child_groups) {
        NotedGroup expected = from;
        if (slot.compare_exchange_strong(expected, to)) return true;
    }
    return false;
}
}  // namespace

bool note_child_group(pid_t group) { return swap_slot({}, {group, ChildGroupState::running}); }

bool note_child_group_ended(pid_t group) {
    return swap_slot({group, ChildGroupState::running}, {group, ChildGroupState::ended});
}

void forget_child_group(pid_t group) {
    for (std::atomic<NotedGroup>& slot : g_child_groups) {
        NotedGroup running{group, ChildGroupState::running};
        NotedGroup ended{group, ChildGroupState::ended};
        if (slot.compare_exchange_strong(running, {}) || slot.compare_exchange_strong(ended, {})) return;
    }
}

void forget_reaped_child_groups(bool (*reap)(pid_t group)) {
    for (std::atomic<NotedGroup>& slot : g_child_groups)
        if (const NotedGroup noted = slot.load(); noted.state == ChildGroupState::ended && reap(noted.group))
            slot.store({});
}

void kill_running_child_groups() {
    for (std::atomic<NotedGroup>& slot : g_child_groups)
        if (const NotedGroup noted = slot.load(); noted.state == ChildGroupState::running) ::kill(-noted.group, SIGKILL);
}
