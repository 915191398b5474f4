#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "system/unique_fd.h"

// Every program the player starts goes through here: the decoders of the
// playback fallback and of the analysis.

// The largest pipe an unprivileged process may ask for (the default is
// 64 KiB): room for about six seconds of CD-rate stereo, and what a decoder
// can leave behind when it exits.
inline constexpr std::size_t PIPE_CAPACITY_BYTES = 1 << 20;

// How a child competes for the CPU with the player. The sound and the frames
// come first: a decoder that only feeds the visuals yields to them under
// load, while one that feeds the sound keeps the player's own priority.
enum class ChildPriority {
    same,        // as the player
    background,  // nice +10 over the player's own (at most 19), from its first instruction
};

// A program started from an argument vector (found on PATH, no shell) in a
// process group of its own. Standard input is /dev/null, standard output and
// standard error are pipes whose read ends are non-blocking. The owner kills
// the whole group with `end` (or by destroying it), and the reaper collects
// the child after, so neither the program nor anything it started outlives
// it, and no one waits for it to die.
class ChildProcess {
public:
    // Nothing when the pipes can't be made or the program can't be started.
    static std::optional<ChildProcess> spawn(const std::vector<std::string>& args,
                                             ChildPriority priority = ChildPriority::same);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // One destroyed without `end` is ended as `end` would.
    ~ChildProcess() { end(); }

    int stdout_fd() const { return out_.get(); }
    int stderr_fd() const { return err_.get(); }
    void close_stderr() { err_.reset(); }
    // Hands the read end of standard output to the caller, so that what is
    // still in the pipe can be read after the group has been killed.
    UniqueFd take_stdout() { return std::move(out_); }

    // True once the child itself has exited and been reaped, or been handed
    // to the reaper (never blocks). Its group may still hold processes;
    // `end` ends them.
    bool exited();

    // Kills every process of the group and closes the pipes, without waiting
    // for the child to die (which takes a process with a large heap some
    // milliseconds): the child is handed to the reaper and forgotten here.
    // Never blocks; safe to call more than once.
    void end();

    // Asks for a standard output pipe of PIPE_CAPACITY_BYTES; a refusal
    // leaves the default.
    void widen_stdout();

private:
    ChildProcess(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

    pid_t pid_ = -1;    // -1 once reaped, or handed to the reaper
    pid_t group_ = -1;  // -1 once killed; noted in the table the crash handler and the reaper read
    UniqueFd out_;
    UniqueFd err_;
};

// The one reaper of the children whose groups `end` has killed: once a frame,
// never waiting; and at the end, waiting for every one of them.
void reap_ended_children();
void wait_for_ended_children();

// Reads and throws away whatever is waiting on a non-blocking descriptor, at
// most `max_bytes` of it; false once it has reached its end or failed.
bool drain_discarding(int fd, std::size_t max_bytes = SIZE_MAX);
// The same, keeping the first `keep_limit` bytes of what it reads in `kept`
// and throwing away the rest.
bool drain_keeping(int fd, std::string& kept, std::size_t keep_limit);
