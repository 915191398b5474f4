#include "system/child_process.h"

#include "system/child_groups.h"
#include "system/crash_rescue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace {
// A pipe whose read end, ours, never blocks.
std::optional<Pipe> make_pipe() {
    Pipe p;
    try {
        p = UniqueFd::pipe();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const int flags = ::fcntl(p.read_end.get(), F_GETFL);
    if (flags < 0 || ::fcntl(p.read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
    return p;
}

// posix_spawn's two option objects, each destroyed only if its init worked.
template <typename Object, auto init, auto destroy>
class SpawnObject {
public:
    SpawnObject() { ok_ = init(&object_) == 0; }
    ~SpawnObject() {
        if (ok_) destroy(&object_);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    bool ok() const { return ok_; }
    Object* get() { return &object_; }

private:
    Object object_{};
    bool ok_ = false;
};

using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

constexpr int BACKGROUND_NICE_STEP = 10;
constexpr int LOWEST_NICE = 19;

// Linux keeps the niceness per thread, and a child starts with that of the
// thread that started it. posix_spawn has no attribute for it, and a thread
// of the player can't lower its own priority and raise it back again
// unprivileged, so a background child is started from a short-lived thread
// whose niceness is raised first: the child runs at the lower priority from
// its first instruction, exec and all. Where no thread can be had, it starts
// at the player's priority rather than not at all.
template <typename Start>
void start_in_background(Start&& start) {
    try {
        std::thread starter([&] {
            const auto self = static_cast<id_t>(::gettid());
            errno = 0;
            const int own = ::getpriority(PRIO_PROCESS, self);
            if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(own + BACKGROUND_NICE_STEP, LOWEST_NICE));
            start();
        });
        starter.join();
    } catch (const std::system_error&) {
        start();
    }
}
}  // namespace

std::optional<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& args, ChildPriority priority) {
    if (args.empty()) return std::nullopt;
    auto out = make_pipe();
    auto err = make_pipe();
    if (!out || !err) return std::nullopt;

    SpawnActions actions;
    // The decoder reads its standard input for commands and would change a
    // terminal it found there, so it gets /dev/null instead of ours.
    if (!actions.ok() ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), out->write_end.get(), STDOUT_FILENO) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), err->write_end.get(), STDERR_FILENO) != 0)
        return std::nullopt;

    // A group of its own, so that one kill reaches whatever the decoder starts;
    // signals the player blocks or ignores are back to normal in the child.
    SpawnAttributes attrs;
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    if (!attrs.ok() ||
        ::posix_spawnattr_setflags(attrs.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF) != 0 ||
        ::posix_spawnattr_setpgroup(attrs.get(), 0) != 0 ||
        ::posix_spawnattr_setsigmask(attrs.get(), &no_signals) != 0 ||
        ::posix_spawnattr_setsigdefault(attrs.get(), &all_signals) != 0)
        return std::nullopt;

    std::vector<std::string> argv_strings = args;
    std::vector<char*> argv;
    argv.reserve(argv_strings.size() + 1);
    for (std::string& arg : argv_strings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Room in the table first, so the group is always noted once it runs.
    try {
        reserve_child_group();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    pid_t pid = -1;
    const auto start = [&] {
        const SpawningChild spawning;  // a crash meanwhile still finds the group
        if (::posix_spawnp(&pid, argv[0], actions.get(), attrs.get(), argv.data(), environ) != 0) {
            pid = -1;
            cancel_child_group_reservation();
            return;
        }
        note_reserved_child_group(pid);
    };
    if (priority == ChildPriority::background)
        start_in_background(start);
    else
        start();
    if (pid < 0) return std::nullopt;
    ChildProcess child(pid, std::move(out->read_end), std::move(err->read_end));
    child.group_ = pid;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(std::exchange(other.group_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        end();
        pid_ = std::exchange(other.pid_, -1);
        group_ = std::exchange(other.group_, -1);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

bool ChildProcess::exited() {
    if (pid_ < 0) return true;
    for (;;) {
        const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
        if (r == 0) return false;
        if (r < 0 && errno == EINTR) continue;
        pid_ = -1;  // reaped, or no longer ours to wait for
        return true;
    }
}

void ChildProcess::end() {
    if (group_ > 0) {
        // The group outlives its leader while a grandchild is in it.
        ::kill(-group_, SIGKILL);
        // The leader is the reaper's from now on; one already reaped leaves nothing to collect.
        if (pid_ > 0)
            note_child_group_ended(group_);
        else
            forget_child_group(group_);
        pid_ = -1;
        group_ = -1;
    }
    out_.reset();
    err_.reset();
}

namespace {
bool reaped(pid_t pid, int options) {
    for (;;) {
        const pid_t r = ::waitpid(pid, nullptr, options);
        if (r < 0 && errno == EINTR) continue;
        return r != 0;  // reaped, or no longer ours to wait for
    }
}
bool reaped_now(pid_t pid) { return reaped(pid, WNOHANG); }
bool reaped_waiting(pid_t pid) { return reaped(pid, 0); }
}  // namespace

void reap_ended_children() { forget_reaped_child_groups(reaped_now); }

void wait_for_ended_children() { forget_reaped_child_groups(reaped_waiting); }

namespace {
// Reads whatever is waiting, at most `max_bytes`, appending up to `keep_limit`
// bytes of it to `kept` when given; false once the descriptor has reached its
// end or failed.
bool drain(int fd, std::size_t max_bytes, std::string* kept, std::size_t keep_limit) {
    char buf[4096];
    while (max_bytes > 0) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes));
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            max_bytes -= got;
            if (kept && kept->size() < keep_limit) kept->append(buf, std::min(got, keep_limit - kept->size()));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}
}  // namespace

bool drain_discarding(int fd, std::size_t max_bytes) { return drain(fd, max_bytes, nullptr, 0); }

bool drain_keeping(int fd, std::string& kept, std::size_t keep_limit) { return drain(fd, SIZE_MAX, &kept, keep_limit); }

void ChildProcess::widen_stdout() {
    if (out_) ::fcntl(out_.get(), F_SETPIPE_SZ, static_cast<int>(PIPE_CAPACITY_BYTES));
}
