#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The children's process groups, for the crash handler to kill: ChildProcess
// reserves a slot before it starts a child, notes the group there, marks it
// ended once it has killed it, and forgets it once its leader is reaped; the
// handler kills the groups still running. The table holds slots in blocks of
// MAX_NOTED_CHILD_GROUPS; a reservation that finds every block full adds one,
// so no child is ever left out and none has to be waited for to make room.
inline constexpr std::size_t MAX_NOTED_CHILD_GROUPS = 16;

enum class ChildGroupState : std::int32_t {
    free,      // a slot that holds no group
    reserved,  // held for a child about to start
    running,   // for the crash handler to kill
    ended,     // killed already; its leader waits for the reaper
};

// A free slot held for the next note_reserved_child_group; the table grows
// when it has none. Throws std::bad_alloc.
void reserve_child_group();
void note_reserved_child_group(pid_t group);  // into a slot reserve_child_group held
void cancel_child_group_reservation();        // the child did not start

bool note_child_group(pid_t group);        // false when no block has a free slot
bool note_child_group_ended(pid_t group);  // false when it was never noted
void forget_child_group(pid_t group);
// Calls `reap(group)` for every ended group and forgets those it returns true for.
void forget_reaped_child_groups(bool (*reap)(pid_t group));

// SIGKILL to every group still running. Async-signal-safe: the crash handler's.
void kill_running_child_groups();
