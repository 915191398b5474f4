/*
 * Keeps the current and previous pictures as files in a private folder, under names that tell a
 * later start whose they are. cover_folder picks the path; open prepares it, sweeps out what ended
 * processes left and holds the folder's descriptor, through which the later file operations go.
 * keep writes a picture and push shifts the two names, removing the file that drops out.
 */
#include "system/cover_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <xxhash.h>

namespace {

bool absolute(const char* path) { return path && path[0] == '/'; }

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The pid at the start of a name of ours: "<pid>-<32 hex>.<extension>", or
// the same behind a dot and before ".tmp" while it is being written.
std::optional<pid_t> owner_of(std::string_view name) {
    if (!name.empty() && name.front() == '.') name.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    // Nine digits can't overflow a pid_t, and the length check makes the indexes below valid: with
    // "4242-" the dot must be at 4 + 1 + 32 = 37.
    if (digits == 0 || digits > 9 || digits + 1 + 32 + 1 > name.size() || name[digits] != '-') return std::nullopt;
    for (std::size_t i = digits + 1; i < digits + 1 + 32; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    if (name[digits + 1 + 32] != '.') return std::nullopt;
    return static_cast<pid_t>(std::strtol(std::string(name.substr(0, digits)).c_str(), nullptr, 10));
}

// Signal 0 only asks whether the process exists; EPERM means it does, under another user.
bool still_running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Pictures left by this process id before (a crash) or by one that has
// ended; another instance's current pictures stay.
void remove_left_over(int dir_fd) {
    // closedir closes the descriptor it was given, so the listing gets a duplicate and the
    // caller's stays open.
    const int listing = ::dup(dir_fd);
    if (listing < 0) return;
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
    if (!dir) {
        ::close(listing);
        return;
    }
    // Names are gathered first so that the folder doesn't change while readdir walks it.
    std::vector<std::string> doomed;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir.get())) {
        const auto owner = owner_of(entry->d_name);
        // Our own pid counts as left over, so this must run before this process keeps a picture.
        if (owner && (*owner == self || !still_running(*owner))) doomed.emplace_back(entry->d_name);
    }
    for (const std::string& name : doomed) ::unlinkat(dir_fd, name.c_str(), 0);
}

// Makes every missing folder on the way to `path`, each 0700.
void make_parents(const std::string& path) {
    // For "/home/u/.cache/orvane" this makes all but the last folder, which is left to open.
    // Errors are ignored: a folder that exists fails too, and a real failure shows up there.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700);
}

}  // namespace

CoverFolder cover_folder(const char* (*getenv)(const char*)) {
    if (const char* runtime = getenv("XDG_RUNTIME_DIR"); absolute(runtime)) return {std::string(runtime) + "/orvane"};
    if (const char* cache = getenv("XDG_CACHE_HOME"); absolute(cache)) return {std::string(cache) + "/orvane", true};
    if (const char* home = getenv("HOME"); absolute(home)) return {std::string(home) + "/.cache/orvane", true};
    return {};
}

std::string cover_file_name(pid_t pid, std::string_view bytes, std::string_view extension) {
    const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
    static constexpr char HEX[] = "0123456789abcdef";
    std::string name = std::to_string(pid) + '-';
    // High half first, top four bits first; leading zeros are kept, giving the 32 digits owner_of
    // insists on.
    for (const XXH64_hash_t half : {hash.high64, hash.low64})
        for (int shift = 60; shift >= 0; shift -= 4) name += HEX[(half >> shift) & 0xF];
    name += '.';
    name += extension;
    return name;
}

std::optional<CoverStore> CoverStore::open(const CoverFolder& where) {
    const std::string& folder = where.path;
    if (folder.empty() || folder.front() != '/') return std::nullopt;
    if (where.make_parents) make_parents(folder);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    // A link or someone else's folder in its place is not written into.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Checked on the open descriptor, not the path, so the folder examined is the one used
    // afterwards.
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return std::nullopt;
    remove_left_over(dir.get());
    return CoverStore(folder, std::move(dir));
}

std::string CoverStore::keep(std::string_view bytes, std::string_view extension) {
    if (!dir_) return {};
    std::string name = cover_file_name(::getpid(), bytes, extension);
    struct stat st {};
    const bool known = name == kept_[0] || name == kept_[1];
    // A known name isn't enough: the file may have been deleted from outside, and is then written
    // again.
    if (!known || ::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Written whole under a temporary name first, so a desktop never loads half a picture.
        const std::string temporary = "." + name + ".tmp";
        ::unlinkat(dir_.get(), temporary.c_str(), 0);
        // O_EXCL refuses an existing name, hence the unlink of any stale temporary just before.
        UniqueFd out(::openat(dir_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600));
        if (!out) return {};
        bool written = ::fchmod(out.get(), 0600) == 0;
        try {
            if (written) write_all(out.get(), bytes);
        } catch (const std::system_error&) {
            written = false;
        }
        // close comes first in the expression so that it runs even after a failed write, and its
        // own error counts as one.
        written = ::close(out.release()) == 0 && written;
        if (!written || ::renameat(dir_.get(), temporary.c_str(), dir_.get(), name.c_str()) != 0) {
            ::unlinkat(dir_.get(), temporary.c_str(), 0);
            return {};
        }
    }
    std::string path = folder_ + "/" + name;
    push(std::move(name));
    return path;
}

void CoverStore::keep_none() { push({}); }

void CoverStore::push(std::string name) {
    // Shifting for a repeated picture would fill both slots with it and drop the previous one. An
    // empty name does shift, so two keep_none calls in a row leave nothing kept.
    if (!name.empty() && name == kept_[0]) return;
    // From {B, A}, pushing C gives {C, B} and removes A; pushing A gives {A, B} and removes
    // nothing.
    std::string older = std::exchange(kept_[1], std::exchange(kept_[0], std::move(name)));
    // A picture that comes back from being the previous one is kept still.
    if (!older.empty() && older != kept_[0] && older != kept_[1]) ::unlinkat(dir_.get(), older.c_str(), 0);
}

void CoverStore::clear() {
    if (!dir_) return;
    for (std::string& name : kept_) {
        if (!name.empty()) ::unlinkat(dir_.get(), name.c_str(), 0);
        // Emptied so that a second call, such as the destructor's, finds nothing to unlink.
        name.clear();
    }
}
