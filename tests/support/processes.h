#pragma once

// What the tests ask of processes they did not start themselves: the
// decoders a player starts, and the fakes that note their pids in files.

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "system/child_process.h"
#include "system/unique_fd.h"

// The whole of a /proc file, or what was read before its process went: a
// process that ends mid-read fails the read with ESRCH, which a stream
// iterator would throw.
inline std::string proc_text(const std::string& path) {
    std::string text;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd.get(), chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

// The pid a fake wrote on the first line of `path`, once the line is complete; -1 before.
inline pid_t read_pid_file(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    if (!std::getline(f, line) || f.eof()) return -1;
    return static_cast<pid_t>(std::atol(line.c_str()));
}

// The folders this process's inotify descriptors watch, as the kernel
// holds them, not as the watch believes.
inline std::size_t inotify_watches() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream f(entry.path());
        for (std::string line; std::getline(f, line);)
            if (line.rfind("inotify wd:", 0) == 0) ++n;
    }
    return n;
}

// Field 3 of /proc/<pid>/stat: 'T' while stopped, 'Z' once ended; '?' when gone.
inline char process_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// The threads of a process, or its open descriptors: the entries of
// /proc/<pid>/task or /proc/<pid>/fd.
inline std::size_t proc_entries(pid_t pid, const char* what) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// The pid a child printed on the first line of its output `fd` (a
// non-blocking pipe), for children that tell their own: -1 when none came
// within 10 s.
inline pid_t told_pid(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd out{fd, POLLIN, 0};
        ::poll(&out, 1, 10);
        if (!drain_keeping(fd, line, 64)) break;
    }
    return line.find('\n') == std::string::npos ? -1 : static_cast<pid_t>(std::atol(line.c_str()));
}

// The niceness of a process (its main thread), field 19 of /proc/<pid>/stat;
// nothing when it is gone.
inline std::optional<int> process_nice(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i)
        if (i == 19) return std::atoi(field.c_str());
    return std::nullopt;
}

// The processes whose parent is `parent`, with their command lines (the
// arguments joined by spaces).
inline std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
    std::vector<std::pair<pid_t, std::string>> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state;
        pid_t ppid = -1;
        if (!(fields >> state >> ppid) || ppid != parent) continue;
        std::string args = proc_text(it->path() / "cmdline");
        for (char& c : args)
            if (c == '\0') c = ' ';
        out.emplace_back(static_cast<pid_t>(std::atol(name.c_str())), args);
    }
    return out;
}

// This process's threads, as the kernel counts them: a worker that has
// ended is no longer among them, joined or not.
inline std::size_t own_threads() { return proc_entries(::getpid(), "task"); }

// Gone, or killed and waiting only for its parent to collect it.
inline bool process_ended(pid_t pid) {
    const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// process_ended within `limit`: a kill lands a moment after it is sent.
inline bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!process_ended(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return process_ended(pid);
}
