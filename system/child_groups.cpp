#include "system/child_groups.h"

#include <signal.h>

#include <atomic>
#include <memory>

namespace {
// A group and its state change together, in one compare-and-swap, so the
// handler never sees a group without its state.
struct NotedGroup {
    pid_t group = 0;
    ChildGroupState state = ChildGroupState::free;
};
static_assert(sizeof(NotedGroup) == sizeof(pid_t) + sizeof(ChildGroupState), "no padding for the swap to compare");
static_assert(std::atomic<NotedGroup>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

// Blocks are only ever added, never taken away: the handler may walk the
// chain at any moment, on any thread.
struct Block {
    std::atomic<NotedGroup> slots[MAX_NOTED_CHILD_GROUPS];
    std::atomic<Block*> next{nullptr};
};
static_assert(std::atomic<Block*>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

Block g_child_groups;

template <typename Visit>
void for_each_slot(Visit visit) {
    for (Block* block = &g_child_groups; block; block = block->next.load())
        for (std::atomic<NotedGroup>& slot : block->slots)
            if (visit(slot)) return;
}

// Moves the slot holding exactly `from` to `to`; false where none does.
bool swap_slot(NotedGroup from, NotedGroup to) {
    bool swapped = false;
    for_each_slot([&](std::atomic<NotedGroup>& slot) {
        NotedGroup expected = from;
        return swapped = slot.compare_exchange_strong(expected, to);
    });
    return swapped;
}

constexpr NotedGroup RESERVED{0, ChildGroupState::reserved};
}  // namespace

void reserve_child_group() {
    while (!swap_slot({}, RESERVED)) {
        auto fresh = std::make_unique<Block>();
        fresh->slots[0].store(RESERVED);
        Block* last = &g_child_groups;
        while (Block* next = last->next.load()) last = next;
        Block* expected = nullptr;
        if (last->next.compare_exchange_strong(expected, fresh.get())) {
            fresh.release();  // the chain's from now on, to the end of the process
            return;
        }
    }
}

void note_reserved_child_group(pid_t group) { swap_slot(RESERVED, {group, ChildGroupState::running}); }

void cancel_child_group_reservation() { swap_slot(RESERVED, {}); }

bool note_child_group(pid_t group) { return swap_slot({}, {group, ChildGroupState::running}); }

bool note_child_group_ended(pid_t group) {
    return swap_slot({group, ChildGroupState::running}, {group, ChildGroupState::ended});
}

void forget_child_group(pid_t group) {
    for_each_slot([&](std::atomic<NotedGroup>& slot) {
        NotedGroup running{group, ChildGroupState::running};
        NotedGroup ended{group, ChildGroupState::ended};
        return slot.compare_exchange_strong(running, {}) || slot.compare_exchange_strong(ended, {});
    });
}

void forget_reaped_child_groups(bool (*reap)(pid_t group)) {
    for_each_slot([&](std::atomic<NotedGroup>& slot) {
        if (const NotedGroup noted = slot.load(); noted.state == ChildGroupState::ended && reap(noted.group))
            slot.store({});
        return false;
    });
}

void kill_running_child_groups() {
    for_each_slot([](std::atomic<NotedGroup>& slot) {
        if (const NotedGroup noted = slot.load(); noted.state == ChildGroupState::running) ::kill(-noted.group, SIGKILL);
        return false;
    });
}
