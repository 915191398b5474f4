#pragma once

// The programs a test runs beside the player: a bus daemon, a bus client,
// ffmpeg making a fixture. Unlike the player's children a test may wait for
// them, so this keeps what the player never needs: the pid, the exit status,
// and an owner that collects the child when it lets go.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system/unique_fd.h"

extern char** environ;

// Started from an argument vector (found on PATH, no shell) in a process
// group of its own: standard input /dev/null, standard output and standard
// error on pipes whose read ends never block. Destroying it kills the group
// and waits for the child.
class HelperProcess {
public:
    // Nothing when the program can't be started.
    static std::optional<HelperProcess> spawn(const std::vector<std::string>& args) {
        if (args.empty()) return std::nullopt;
        Pipe out = UniqueFd::pipe();
        Pipe err = UniqueFd::pipe();
        for (const UniqueFd* end : {&out.read_end, &err.read_end})
            if (::fcntl(end->get(), F_SETFL, ::fcntl(end->get(), F_GETFL) | O_NONBLOCK) != 0) return std::nullopt;
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attrs;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attrs);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), STDERR_FILENO);
        ::posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attrs, 0);
        pid_t pid = -1;
        const int failed = ::posix_spawnp(&pid, argv[0], &actions, &attrs, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attrs);
        if (failed) return std::nullopt;
        return HelperProcess(pid, std::move(out.read_end), std::move(err.read_end));
    }

    HelperProcess(HelperProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          group_(std::exchange(other.group_, -1)),
          running_(std::exchange(other.running_, false)),
          status_(std::exchange(other.status_, -1)),
          out_(std::move(other.out_)),
          err_(std::move(other.err_)) {}
    HelperProcess& operator=(HelperProcess&& other) noexcept {
        if (this != &other) {
            kill();
            pid_ = std::exchange(other.pid_, -1);
            group_ = std::exchange(other.group_, -1);
            running_ = std::exchange(other.running_, false);
            status_ = std::exchange(other.status_, -1);
            out_ = std::move(other.out_);
            err_ = std::move(other.err_);
        }
        return *this;
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    ~HelperProcess() { kill(); }

    pid_t pid() const { return pid_; }
    int stdout_fd() const { return out_.get(); }
    int stderr_fd() const { return err_.get(); }

    // True once the child has exited and been collected; never blocks.
    bool exited() {
        if (!running_) return true;
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (r == 0) return false;
        running_ = false;
        if (r == pid_ && WIFEXITED(status)) status_ = WEXITSTATUS(status);
        return true;
    }
    // The status it exited with by itself; -1 before, or when a signal ended it.
    int exit_code() const { return status_; }

    // Kills the whole group at once, as a crash would, and collects the child.
    void kill() {
        if (group_ > 0) ::kill(-std::exchange(group_, -1), SIGKILL);
        if (running_) {
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            running_ = false;
        }
        out_.reset();
        err_.reset();
    }

private:
    HelperProcess(pid_t pid, UniqueFd out, UniqueFd err)
        : pid_(pid), group_(pid), running_(true), out_(std::move(out)), err_(std::move(err)) {}

    pid_t pid_ = -1;
    pid_t group_ = -1;  // -1 once killed
    bool running_ = false;
    int status_ = -1;
    UniqueFd out_;
    UniqueFd err_;
};
