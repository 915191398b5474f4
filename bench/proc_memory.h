#pragma once

// What the probes read of their own memory from /proc.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

// A field of a /proc status file such as "VmRSS", in bytes, or -1.
inline long long status_bytes(const std::string& field, const std::string& file = "/proc/self/status") {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
    return -1;
}

// Lets VmHWM start again from the current resident size, so the peak seen
// afterwards belongs to what runs next alone.
inline bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// The first live child of this process that runs `comm` (such as "ffmpeg"), or -1.
inline pid_t child_running(const std::string& comm) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && state != 'Z' && stat.substr(open + 1, close - open - 1) == comm)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

}  // namespace bench
