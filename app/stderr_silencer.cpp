/*
 * Points standard error at /dev/null while the object lives and puts the original back at the end;
 * report still reaches the original through the saved copy.
 */
#include "app/stderr_silencer.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "app/terminal.h"

StderrSilencer::StderrSilencer() {
    // Asking for 3 or higher keeps the copy out of the standard streams' numbers.
    saved_fd_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDERR_FILENO);
        ::close(null_fd);
    }
}

StderrSilencer::~StderrSilencer() {
    if (saved_fd_ >= 0) {
        ::dup2(saved_fd_, STDERR_FILENO);
        ::close(saved_fd_);
    }
}

void StderrSilencer::report(std::string_view message) const {
    std::string line = "orvane: ";
    line += message;
    line += '\n';
    write_all(saved_fd_ >= 0 ? saved_fd_ : STDERR_FILENO, line);
}
