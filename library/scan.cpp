#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "app/player.h"

namespace {
bool ends_with_folded(std::string_view name, std::string_view lower_suffix) {
    if (name.size() < lower_suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - lower_suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_suffix[i]) return false;
    }
    return true;
}

bool is_audio_name(std::string_view name) {
    constexpr std::array<std::string_view, 5> extensions = {".mp3", ".wav", ".ogg", ".flac", ".m4a"};
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](std::string_view ext) { return ends_with_folded(name, ext); });
}

// The final extension starts at the last dot, unless that dot is part of the
// leading run of dots: ".mp3" and "..mp3" have none.
std::string title_of(const std::string& name) {
    const std::size_t leading = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || leading == std::string::npos || dot < leading) return name;
    return name.substr(0, dot);
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

struct PendingDir {
    std::string path;
    std::string name;  // final component, shown as the artist
};

enum class EntryKind { skip, directory, file };

EntryKind classify(const std::string& dir, const dirent& entry) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
        struct stat st {};
        const std::string path = dir + "/" + entry.d_name;
        if (type == DT_UNKNOWN) {
            if (::lstat(path.c_str(), &st) != 0) return EntryKind::skip;
            if (S_ISDIR(st.st_mode)) return EntryKind::directory;
            if (!S_ISLNK(st.st_mode)) return EntryKind::file;
        }
        // A link: one to a directory is neither walked nor taken; files and
        // dangling links count as files.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EntryKind::skip;
        return EntryKind::file;
    }
    return type == DT_DIR ? EntryKind::directory : EntryKind::file;
}
}  // namespace

int TUIPlayer::estimate_duration(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 180;
    const auto size = static_cast<long long>(st.st_size);
    if (ends_with_folded(path, ".mp3")) return static_cast<int>(std::max(10LL, size / 20000));
    if (ends_with_folded(path, ".wav")) return static_cast<int>(std::max(10LL, size / 176400));
    if (ends_with_folded(path, ".flac")) return static_cast<int>(std::max(10LL, size / 100000));
    return 180;
}

void TUIPlayer::scan_music_directory() {
    struct stat root {};
    if (::stat(music_dir.c_str(), &root) != 0) return;

    // Pre-order walk with an explicit stack, so the tree's depth never limits it.
    std::vector<PendingDir> stack;
    stack.push_back({music_dir, {}});
    std::vector<std::string> files;
    std::vector<PendingDir> subdirs;
    while (!stack.empty()) {
        PendingDir dir = std::move(stack.back());
        stack.pop_back();

        std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.path.c_str()));
        if (!handle) continue;
        files.clear();
        subdirs.clear();
        bool failed = false;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(handle.get());
            if (!entry) {
                failed = errno != 0;
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            switch (classify(dir.path, *entry)) {
                case EntryKind::directory:
                    subdirs.push_back({dir.path + "/" + entry->d_name, entry->d_name});
                    break;
                case EntryKind::file:
                    if (is_audio_name(name)) files.emplace_back(name);
                    break;
                case EntryKind::skip:
                    break;
            }
        }
        if (failed) continue;  // a listing that breaks off drops the whole directory

        std::sort(files.begin(), files.end());  // by byte, which is code point order
        const bool top = dir.path == music_dir;
        for (const std::string& name : files) {
            Track track;
            track.path = dir.path + "/" + name;
            track.title = title_of(name);
            track.artist = top ? "Local Library" : dir.name;
            track.duration = estimate_duration(track.path);
            tracks.push_back(std::move(track));
        }
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
    }
}
