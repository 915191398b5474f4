#include "library/folder_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

namespace {
// Everything by which an audio file can come to be found below a folder: a
// name created or moved in, a copy going on or finished, a folder made
// readable; and the folder itself going away. The kernel merges a run of
// the same event on one file, so a large copy costs a few events a frame.
constexpr std::uint32_t WATCHED_EVENTS = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

bool is_folder(int dir_fd, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

FolderWatch::FolderWatch(std::string root, std::size_t max_watches, Time now)
    : root_(std::move(root)),
      max_watches_(max_watches),
      fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      last_check_(now) {
    if (fd_) watch_tree(root_);
}

bool FolderWatch::watch_folder(const std::string& path, bool is_root) {
    if (!fd_) return false;
    // The music folder may itself be a link; links below it are not walked.
    const std::uint32_t mask = WATCHED_EVENTS | (is_root ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
    const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), mask);
    if (wd < 0) {
        // The system's watch limit, or no memory for one more: the rescan
        // every frame takes over. A folder that can't be read is skipped,
        // as the scan skips it.
        if (errno == ENOSPC || errno == ENOMEM) give_up();
        return false;
    }
    // Watching a folder again (after a rename, or a full queue) gives its old descriptor.
    Folder& folder = folders_[wd];
    folder.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        folder.modified = st.st_mtim;
        folder.changed = st.st_ctim;
    }
    if (folders_.size() > max_watches_) {
        give_up();
        return false;
    }
    if (is_root) root_wd_ = wd;
    return true;
}

void FolderWatch::watch_tree(const std::string& top) {
    std::vector<std::string> pending{top};
    while (!pending.empty() && active()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        // Watched before it is listed, so a folder made meanwhile is seen either way.
        if (!watch_folder(dir, dir == root_)) continue;
        const std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
        if (!listing) continue;
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (is_folder(::dirfd(listing.get()), *entry)) pending.push_back(dir + "/" + entry->d_name);
        }
    }
}

void FolderWatch::lose_root() {
    // Every watch below followed the old folder; start again on the path.
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    folders_.clear();
    root_wd_ = -1;
}

void FolderWatch::give_up() {
    fd_.reset();
    folders_.clear();
    root_wd_ = -1;
}

void FolderWatch::read_events(bool& stirred) {
    alignas(inotify_event) char buf[4096];
    bool overflowed = false;
    std::vector<std::string> new_folders;  // only ever filled when a folder arrives
    while (active()) {
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) give_up();
            break;
        }
        stirred = true;
        for (ssize_t off = 0; off < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                overflowed = true;
            } else if (event->wd == root_wd_ && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
                lose_root();
                return;
            } else if (event->mask & IN_IGNORED) {
                folders_.erase(event->wd);
            } else if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) &&
                       event->len > 0) {
                if (const auto it = folders_.find(event->wd); it != folders_.end())
                    new_folders.push_back(it->second.path + "/" + event->name);
            }
        }
    }
    for (const std::string& folder : new_folders) watch_tree(folder);
    // Events were lost, folders among them perhaps: take the whole tree again.
    if (overflowed) watch_tree(root_);
}

bool FolderWatch::any_folder_changed() {
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    bool changed = false;
    for (auto it = folders_.begin(); it != folders_.end();) {
        Folder& folder = it->second;
        struct stat st {};
        if (::stat(folder.path.c_str(), &st) != 0) {
            // Gone without a word: its watch went with it.
            if (it->first == root_wd_) {
                lose_root();
                return true;
            }
            changed = true;
            it = folders_.erase(it);
            continue;
        }
        if (!same(st.st_mtim, folder.modified) || !same(st.st_ctim, folder.changed)) {
            changed = true;
            folder.modified = st.st_mtim;
            folder.changed = st.st_ctim;
        }
        ++it;
    }
    // Folders that arrived unreported are watched from now on.
    if (changed) watch_tree(root_);
    return changed;
}

void FolderWatch::stir(Time now) {
    if (!settling_) first_stir_ = now;
    settling_ = true;
    last_stir_ = now;
}

bool FolderWatch::rescan_due(Time now) {
    bool due = std::exchange(first_, false);
    bool stirred = false;
    if (!active()) {
        due = true;
    } else {
        // A music folder that went away is looked for again each time; once
        // it is back, what it holds is new.
        if (root_wd_ < 0 && watch_folder(root_, true)) {
            watch_tree(root_);
            stirred = true;
        }
        read_events(stirred);
        if (!active()) due = true;
    }
    if (stirred) stir(now);
    if (now - last_check_ >= SAFETY_CHECK) {
        last_check_ = now;
        if (active() && any_folder_changed() && !settling_) stir(now);
    }
    if (settling_ && (due || now - last_stir_ >= SETTLE_QUIET || now - first_stir_ >= SETTLE_CAP)) {
        settling_ = false;
        due = true;
    }
    return due;
}
