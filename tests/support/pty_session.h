#pragma once

// Runs a program on a fresh pseudo-terminal, the way a user's terminal would,
// and collects everything it writes there.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "system/unique_fd.h"

struct PtyOptions {
    std::map<std::string, std::string> env;  // the child's whole environment
    std::vector<std::string> args;           // after the program's name
    std::string stdin_file;                  // when set, standard input comes from this file instead of the terminal
    bool capture_stderr = false;             // standard error into a pipe instead of the terminal
    bool stdout_pipe = false;                // standard output into a pipe the test reads and may close
    std::string stdout_file;                 // when set, standard output goes to this file, made anew
    unsigned short cols = 200;
    unsigned short rows = 50;
    // The program runs in a process group of its own in the terminal's
    // foreground, below a stand-in shell that leads the session, as a
    // job-control shell starts it; so Ctrl-Z can stop it.
    bool job_control = false;
};

// A minimal environment for the player: no login or home of the real user leaks in.
// A sanitizer build's options pass through, so the player's reports land in
// the run's logs.
inline std::map<std::string, std::string> player_env(const std::string& home) {
    std::map<std::string, std::string> env = {{"HOME", home},
                                              {"LOGNAME", "orvane-test-nobody"},
                                              {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                              {"TERM", "xterm-256color"},
                                              {"LANG", "C.UTF-8"}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env[name] = value;
    return env;
}

class PtySession {
public:
    PtySession(const std::string& program, const PtyOptions& options) {
        winsize ws{};
        ws.ws_row = options.rows;
        ws.ws_col = options.cols;
        int master = -1;
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
        master_.reset(master);
        slave_.reset(slave);
        ::tcgetattr(slave_.get(), &initial_attrs_);
        Pipe err_pipe;
        if (options.capture_stderr) err_pipe = UniqueFd::pipe();
        Pipe out_pipe;
        if (options.stdout_pipe) out_pipe = UniqueFd::pipe();
        Pipe pid_pipe;
        if (options.job_control) pid_pipe = UniqueFd::pipe();

        std::vector<std::string> env_strings;
        for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> arg_strings = {program};
        arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
        std::vector<char*> argv_list;
        for (auto& a : arg_strings) argv_list.push_back(a.data());
        argv_list.push_back(nullptr);
        char** const argv = argv_list.data();

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // The child only rearranges descriptors and runs the program; the
            // pipes' extra ends close with exec.
            master_.reset();
            // A test that ends a program by a fatal signal leaves no core file behind.
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::login_tty(slave_.release());
            if (!options.stdin_file.empty()) {
                const UniqueFd in(::open(options.stdin_file.c_str(), O_RDONLY | O_CLOEXEC));
                ::dup2(in.get(), 0);
            }
            if (options.capture_stderr) ::dup2(err_pipe.write_end.get(), 2);
            if (options.stdout_pipe) ::dup2(out_pipe.write_end.get(), 1);
            if (!options.stdout_file.empty()) {
                const UniqueFd out(::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                ::dup2(out.get(), 1);
            }
            if (options.job_control) run_as_job(argv, envp.data(), pid_pipe);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        child_ = pid_;
        err_fd_ = std::move(err_pipe.read_end);
        out_fd_ = std::move(out_pipe.read_end);
        if (options.job_control) {
            pid_pipe.write_end.reset();
            pid_t job = -1;
            if (::read(pid_pipe.read_end.get(), &job, sizeof job) != static_cast<ssize_t>(sizeof job))
                throw std::runtime_error("job did not start");
            pid_ = job;
        }
    }

    ~PtySession() {
        if (pid_ > 0 && pid_ != child_) ::kill(pid_, SIGKILL);
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }

    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    pid_t pid() const { return pid_; }

    // A new window size, as a terminal emulator sets it; the kernel sends the
    // foreground process group SIGWINCH.
    void resize(unsigned short cols, unsigned short rows) {
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = rows;
        if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) throw std::runtime_error("TIOCSWINSZ");
    }

    // The terminal goes away, as when its window is closed.
    void hang_up() { master_.reset(); }

    // Stops reading standard output, as `| head -c N` does.
    void close_stdout_pipe() { out_fd_.reset(); }
    const std::string& stdout_text() const { return stdout_; }

    void send(const std::string& keys) {
        if (::write(master_.get(), keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            throw std::runtime_error("write to pty");
    }

    // Reads until `done` holds for the output seen so far, or the time runs out.
    bool read_until(const std::function<bool(const std::string&)>& done, double timeout_s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (!done(output_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pump(static_cast<int>(std::min<long>(left.count(), 50)));
        }
        return true;
    }

    // Reads everything for a while, e.g. to count frames.
    void read_for(double seconds) {
        read_until([](const std::string&) { return false; }, seconds);
    }

    // Waits for the child to end while draining its output; returns the wait
    // status, or -1 when it did not end in time.
    int wait_exit(double timeout_s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(child_, &status, WNOHANG);
            if (r == child_) {
                pid_ = -1;
                child_ = -1;
                // One read takes what the terminal's buffer holds, a few
                // kilobytes: a busy test can be frames behind, and the last
                // thing written (the closing line, the rescue) comes after them.
                const auto drained_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (pump(50) && std::chrono::steady_clock::now() < drained_by) {
                }
                return status;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            pump(20);
        }
    }

    // Everything written to the terminal; the terminal turns each "\n" into
    // "\r\n", which this undoes (frames hold no "\r" of their own).
    std::string screen_text() const {
        std::string out;
        out.reserve(output_.size());
        for (std::size_t i = 0; i < output_.size(); ++i) {
            if (output_[i] == '\r' && i + 1 < output_.size() && output_[i + 1] == '\n') continue;
            out += output_[i];
        }
        return out;
    }
    const std::string& raw_output() const { return output_; }
    const std::string& stderr_text() const { return err_; }

    // The frames written so far: the text after each cursor-home sequence.
    std::vector<std::string> frames() const {
        const std::string text = screen_text();
        std::vector<std::string> out;
        const std::string home = "\x1b[H";
        std::size_t pos = text.find(home);
        while (pos != std::string::npos) {
            const std::size_t next = text.find(home, pos + home.size());
            out.push_back(text.substr(pos + home.size(), next == std::string::npos ? std::string::npos : next - pos - home.size()));
            pos = next;
        }
        return out;
    }

    termios initial_attrs() const { return initial_attrs_; }
    termios current_attrs() const {
        termios t{};
        ::tcgetattr(slave_.get(), &t);
        return t;
    }

private:
    // The stand-in shell: puts the program in a process group of its own in
    // the foreground, reports its pid, waits for it to end and exits as it did
    // (128 + the signal when a signal ended it).
    [[noreturn]] static void run_as_job(char** argv, char** envp, Pipe& pid_pipe) {
        pid_pipe.read_end.reset();
        Pipe go = UniqueFd::pipe();
        const pid_t job = ::fork();
        if (job < 0) ::_exit(126);
        if (job == 0) {
            pid_pipe.write_end.reset();
            go.write_end.reset();
            ::setpgid(0, 0);
            char ready = 0;
            if (::read(go.read_end.get(), &ready, 1) != 1) ::_exit(126);
            go.read_end.reset();
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        ::setpgid(job, job);
        ::tcsetpgrp(0, job);
        go.read_end.reset();
        if (::write(go.write_end.get(), "g", 1) != 1 ||
            ::write(pid_pipe.write_end.get(), &job, sizeof job) != static_cast<ssize_t>(sizeof job))
            ::_exit(126);
        go.write_end.reset();
        pid_pipe.write_end.reset();
        ::signal(SIGHUP, SIG_IGN);
        int status = 0;
        while (::waitpid(job, &status, 0) < 0) {
            if (errno != EINTR) ::_exit(126);
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }

    // One read of each output that has something; true when any had.
    bool pump(int timeout_ms) {
        pollfd fds[3] = {{master_.get(), POLLIN, 0}, {err_fd_.get(), POLLIN, 0}, {out_fd_.get(), POLLIN, 0}};
        if (::poll(fds, 3, timeout_ms) <= 0) return false;
        char buf[65536];
        bool got = false;
        if (master_ && (fds[0].revents & POLLIN)) {
            const ssize_t n = ::read(master_.get(), buf, sizeof buf);
            if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
            got = got || n > 0;
        }
        if (err_fd_ && (fds[1].revents & (POLLIN | POLLHUP))) {
            const ssize_t n = ::read(err_fd_.get(), buf, sizeof buf);
            if (n > 0) err_.append(buf, static_cast<std::size_t>(n));
            got = got || n > 0;
        }
        if (out_fd_ && (fds[2].revents & (POLLIN | POLLHUP))) {
            const ssize_t n = ::read(out_fd_.get(), buf, sizeof buf);
            if (n > 0) stdout_.append(buf, static_cast<std::size_t>(n));
            got = got || n > 0;
        }
        return got;
    }

    UniqueFd master_;
    UniqueFd slave_;
    UniqueFd err_fd_;
    UniqueFd out_fd_;
    pid_t pid_ = -1;    // the program
    pid_t child_ = -1;  // what the test waits for: the program, or the stand-in shell above it
    termios initial_attrs_{};
    std::string output_;
    std::string err_;
    std::string stdout_;
};

inline bool same_attrs(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}
