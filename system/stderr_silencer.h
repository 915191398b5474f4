#pragma once

#include <string_view>

#include "system/unique_fd.h"

// Points standard error at /dev/null for the whole run, so nothing that SDL,
// ALSA or a decoder library prints can reach the screen, and keeps the real
// standard error for the program's own reports. Restored on destruction.
class StderrSilencer {
public:
    StderrSilencer();
    ~StderrSilencer();
    StderrSilencer(const StderrSilencer&) = delete;
    StderrSilencer& operator=(const StderrSilencer&) = delete;

    void report(std::string_view message) const;  // one line on the real standard error

private:
    UniqueFd saved_;
};
