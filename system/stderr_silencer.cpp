/*
 * Redirects descriptor 2 itself, so C libraries are silenced too, and reports through a duplicate
 * of it taken beforehand.
 */
#include "system/stderr_silencer.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

// The copy is made before the redirect and numbered 3 or higher, so it never takes a standard
// descriptor's slot.
StderrSilencer::StderrSilencer() : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
    const UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_fd) ::dup2(null_fd.get(), STDERR_FILENO);
}

StderrSilencer::~StderrSilencer() {
    if (saved_) ::dup2(saved_.get(), STDERR_FILENO);
}

void StderrSilencer::report(std::string_view message) const {
    std::string line = "orvane: ";
    line += message;
    line += '\n';
    try {
        write_all(saved_ ? saved_.get() : STDERR_FILENO, line);
    } catch (const std::system_error&) {
        // Nowhere left to say it.
    }
}
