/*
 * Probes a Unix socket by connecting to it, and ends this process's own connections to one. The
 * second walks the process's open descriptors in /proc, asks the kernel for each one's peer, and
 * shuts down those whose peer address matches the path by text or by device and inode.
 */
#include "system/unix_socket.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "system/unique_fd.h"

bool socket_answers(const std::string& path) {
    sockaddr_un addr{};
    // The name must leave room for its terminating null: with a 108-byte sun_path, 107 characters
    // fit and 108 are refused. The zeroed address supplies the null after the copy.
    if (path.size() >= sizeof addr.sun_path) return false;
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

namespace {
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether `fd` is a Unix socket whose peer is bound at `path`.
bool connected_to(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sun_family != AF_UNIX) return false;
    const std::size_t offset = offsetof(sockaddr_un, sun_path);
    if (len <= offset) return false;  // unnamed
    // The returned length may count the terminating null, so the name ends at the first null or at
    // that length.
    const std::size_t n = ::strnlen(peer.sun_path, len - offset);
    if (path.size() == n && path.compare(0, n, peer.sun_path, n) == 0) return true;
    // The same socket by another name: a link to it, or its folder reached
    // through a symbolic link (/var/run for /run).
    struct stat named {};
    struct stat bound {};
    return ::stat(path.c_str(), &named) == 0 && ::stat(std::string(peer.sun_path, n).c_str(), &bound) == 0 &&
           named.st_dev == bound.st_dev && named.st_ino == bound.st_ino;
}
}  // namespace

std::size_t cut_connections_to(const std::string& path) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc/self/fd"));
    if (!dir) return 0;
    const int own = ::dirfd(dir.get());
    std::size_t cut = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // "." and ".." hold no number and drop out here, as does the descriptor that is reading
        // this listing.
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        if (connected_to(static_cast<int>(fd), path) && ::shutdown(static_cast<int>(fd), SHUT_RDWR) == 0) ++cut;
    }
    return cut;
}
