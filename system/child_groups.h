#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The children's process groups, for the crash handler to kill: ChildProcess
// notes each group it starts, marks it ended once it has killed it, and
// forgets it once its leader is reaped; the handler kills the groups still
// running. A full table leaves the newest group out.
inline constexpr std::size_t MAX_NOTED_CHILD_GROUPS = 16;

enum class ChildGroupState : std::int32_t {
    free,     // a slot that holds no group
    running,  // for the crash handler to kill
    ended,    // killed already; its leader waits for the reaper
};

bool note_child_group(pid_t group);        // false when the table is full
bool note_child_group_ended(pid_t group);  // false when it was never noted
void forget_child_group(pid_t group);
// Calls `reap(group)` for every ended group and forgets those it returns true for.
void forget_reaped_child_groups(bool (*reap)(pid_t group));

// SIGKILL to every group still running. Async-signal-safe: the crash handler's.
void kill_running_child_groups();
