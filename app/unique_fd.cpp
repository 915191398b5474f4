/*
 * Replaces the held descriptor, closing the old one unless the number is unchanged.
 */
#include "app/unique_fd.h"

#include <unistd.h>

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}
