#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <memory>
#include <unistd.h>

#include "app/player.h"
#include "library/audio_formats.h"
#include "library/cover_art.h"
#include "system/unique_fd.h"

namespace {
// Where the size says nothing, or can't be read: a typical song's length.
constexpr int FALLBACK_SECONDS = 180;

// The final extension starts at the last dot, unless that dot is part of the
// leading run of dots: ".mp3" and "..mp3" have none.
std::string title_of(const std::string& name) {
    const std::size_t leading = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || leading == std::string::npos || dot < leading) return name;
    return name.substr(0, dot);
}

// An open directory, read in large batches straight from the kernel: one
// open, a couple of reads and one close per directory, nothing more.
class DirectoryListing {
public:
    explicit DirectoryListing(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

    int fd() const { return fd_.get(); }

    // Calls `on_entry` for every entry; false when the listing failed.
    template <typename F>
    bool for_each(F&& on_entry) {
        alignas(dirent64) char buf[32768];
        for (;;) {
            const ssize_t n = ::getdents64(fd_.get(), buf, sizeof buf);
            if (n < 0) return false;
            if (n == 0) return true;
            for (ssize_t off = 0; off < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
                off += entry->d_reclen;
                on_entry(*entry);
            }
        }
    }

private:
    UniqueFd fd_;
};

struct PendingDir {
    std::string path;
    std::string name;  // final component, shown as the artist
};

enum class EntryKind { skip, directory, file };

// Only regular files, and links to them, hold songs: a FIFO or a device
// named song.mp3 would block whoever opens it. A dangling link stays a file,
// as it may point at one that arrives later.
EntryKind classify(int dir_fd, const dirent64& entry) {
    switch (entry.d_type) {
        case DT_DIR:
            return EntryKind::directory;
        case DT_REG:
            return EntryKind::file;
        case DT_LNK:
        case DT_UNKNOWN:
            break;
        default:
            return EntryKind::skip;  // FIFO, socket, device
    }
    struct stat st {};
    if (entry.d_type == DT_UNKNOWN) {
        if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::skip;
        if (S_ISDIR(st.st_mode)) return EntryKind::directory;
        if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) ? EntryKind::file : EntryKind::skip;
    }
    // A link: one to a directory is neither walked nor taken.
    if (::fstatat(dir_fd, entry.d_name, &st, 0) != 0) return EntryKind::file;
    return S_ISREG(st.st_mode) ? EntryKind::file : EntryKind::skip;
}

int duration_for_size(std::string_view path, long long size_bytes) {
    const AudioFormat* format = audio_format_of(path);
    if (!format || format->bytes_per_second == 0) return FALLBACK_SECONDS;
    return static_cast<int>(std::max(10LL, size_bytes / format->bytes_per_second));
}
}  // namespace

void TUIPlayer::scan_music_directory() {
    // Pre-order walk with an explicit stack, so no recursion limits the depth;
    // a folder whose path grows past PATH_MAX fails to open and is skipped
    // with everything below it, like any unreadable folder.
    // A music_dir that does not exist fails to open and leaves the playlist alone.
    std::vector<PendingDir> stack;
    stack.push_back({music_dir, {}});
    std::vector<std::string> files;
    std::vector<PendingDir> subdirs;
    std::string cover;
    while (!stack.empty()) {
        PendingDir dir = std::move(stack.back());
        stack.pop_back();

        DirectoryListing listing(dir.path);
        if (listing.fd() < 0) continue;
        files.clear();
        subdirs.clear();
        cover.clear();
        int cover_best = -1;
        const bool complete = listing.for_each([&](const dirent64& entry) {
            const std::string_view name = entry.d_name;
            if (name == "." || name == "..") return;
            switch (classify(listing.fd(), entry)) {
                case EntryKind::directory:
                    subdirs.push_back({dir.path + "/" + entry.d_name, entry.d_name});
                    break;
                case EntryKind::file:
                    if (audio_format_of(name)) {
                        files.emplace_back(name);
                    } else if (const std::optional<int> rank = cover_rank(name);
                               rank && (cover_best < 0 || *rank < cover_best)) {
                        // Found in the listing the walk makes anyway: the cover costs no look of its own.
                        cover_best = *rank;
                        cover = name;
                    }
                    break;
                case EntryKind::skip:
                    break;
            }
        });
        if (!complete) continue;  // a listing that breaks off drops the whole directory

        std::sort(files.begin(), files.end());  // by byte, which is code point order
        const bool top = dir.path == music_dir;
        for (const std::string& name : files) {
            Track track;
            track.path.reserve(dir.path.size() + 1 + name.size());
            track.path += dir.path;
            track.path += '/';
            track.path += name;
            track.title = title_of(name);
            track.artist = top ? "Local Library" : dir.name;
            if (!cover.empty()) track.cover = dir.path + "/" + cover;
            // The size is looked up beside the open listing, which saves
            // resolving the whole path again for every file.
            struct stat st {};
            track.duration = ::fstatat(listing.fd(), name.c_str(), &st, 0) == 0
                                 ? duration_for_size(track.path, static_cast<long long>(st.st_size))
                                 : FALLBACK_SECONDS;
            tracks.push_back(std::move(track));
        }
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
    }
}

// While the playlist is empty: whether this frame should walk the folder again.
bool TUIPlayer::music_folder_may_have_changed() {
    const auto now = std::chrono::steady_clock::now();
    if (!folder_watch) folder_watch.emplace(music_dir, folder_watch_limit, now);
    return folder_watch->rescan_due(now);
}
