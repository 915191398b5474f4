#pragma once

// What the probes read of their own memory from /proc.

#include <fstream>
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

}  // namespace bench
