#include "system/cover_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <xxhash.h>

namespace {

constexpr char HEX[] = "0123456789abcdef";
constexpr std::size_t OWNER_DIGITS = 16;
constexpr std::size_t HASH_DIGITS = 32;

bool absolute(const char* path) { return path && path[0] == '/'; }

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string lock_name(std::string_view owner) {
    std::string name(1, '.');
    name += owner;
    name += ".lock";
    return name;
}

// The owner at the start of a name of ours: "<owner>-<32 hex>.<extension>",
// the same behind a dot and before ".tmp" while it is being written, or the
// lock file ".<owner>.lock". Owners are hex, so the pid names of earlier
// versions read as owners without a lock file, and go.
std::optional<std::string_view> owner_of(std::string_view name) {
    const bool hidden = !name.empty() && name.front() == '.';
    if (hidden) name.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < name.size() && is_hex(name[digits])) ++digits;
    if (digits == 0 || digits > OWNER_DIGITS) return std::nullopt;
    const std::string_view owner = name.substr(0, digits);
    const std::string_view rest = name.substr(digits);
    if (hidden && rest == ".lock") return owner;
    if (rest.size() < 1 + HASH_DIGITS + 1 || rest[0] != '-' || rest[1 + HASH_DIGITS] != '.') return std::nullopt;
    for (std::size_t i = 1; i <= HASH_DIGITS; ++i)
        if (!is_hex(rest[i])) return std::nullopt;
    return owner;
}

// A new owner name. Its lock file, made exclusively, keeps it unique among
// the living, so where the kernel has no randomness yet (early in boot) the
// clock and the attempt do.
std::string new_owner(unsigned attempt) {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        bits = XXH3_64bits_withSeed(&now, sizeof now, (static_cast<std::uint64_t>(::getpid()) << 32) | attempt);
    }
    std::string owner(OWNER_DIGITS, '0');
    for (std::size_t i = 0; i < OWNER_DIGITS; ++i) owner[i] = HEX[(bits >> (60 - 4 * i)) & 0xF];
    return owner;
}

// Whether `name` in the folder is still the file open as `fd`.
bool still_names(int dir_fd, const std::string& name, int fd) {
    struct stat at_name {}, held {};
    return ::fstatat(dir_fd, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
           at_name.st_dev == held.st_dev && at_name.st_ino == held.st_ino;
}

// Makes a lock file of a new owner's and locks it. A start elsewhere may
// find the file in the moment before the lock, take it for stale and remove
// it: the lock then holds a file no longer in the folder, so the name is
// looked up again after the lock, and another owner tried.
std::optional<std::pair<std::string, UniqueFd>> take_owner(int dir_fd) {
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        std::string owner = new_owner(attempt);
        const std::string lock = lock_name(owner);
        UniqueFd fd(::openat(dir_fd, lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && still_names(dir_fd, lock, fd.get())) {
            ::fchmod(fd.get(), 0600);  // as the pictures, whatever the umask
            return std::pair{std::move(owner), std::move(fd)};
        }
    }
    return std::nullopt;
}

// Whether `owner` has ended: its lock file is gone, or its lock is free and
// the file still at its name. Then `held` keeps the lock while what it left
// is removed. A lock file removed and made again between the open and the
// lock is looked at afresh.
bool owner_ended(int dir_fd, std::string_view owner, UniqueFd& held) {
    const std::string lock = lock_name(owner);
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Non-blocking, should anything but a file be at the name.
        UniqueFd fd(::openat(dir_fd, lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return errno == ENOENT;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its owner runs
        if (still_names(dir_fd, lock, fd.get())) {
            held = std::move(fd);
            return true;
        }
    }
    return false;
}

// What owners whose lock is free left: pictures, temporaries, and last
// their lock file, so a picture is never without the lock file of an owner
// that may be running.
void remove_left_over(int dir_fd, std::string_view self) {
    const int listing = ::dup(dir_fd);
    if (listing < 0) return;
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
    if (!dir) {
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    std::set<std::string, std::less<>> owners;
    while (const dirent* entry = ::readdir(dir.get())) {
        const auto owner = owner_of(entry->d_name);
        if (!owner || *owner == self) continue;
        owners.emplace(*owner);
        names.emplace_back(entry->d_name);
    }
    for (const std::string& owner : owners) {
        UniqueFd held;
        if (!owner_ended(dir_fd, owner, held)) continue;
        const std::string lock = lock_name(owner);
        for (const std::string& name : names)
            if (name != lock && *owner_of(name) == owner) ::unlinkat(dir_fd, name.c_str(), 0);
        if (held) ::unlinkat(dir_fd, lock.c_str(), 0);
    }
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

std::string cover_file_name(std::string_view owner, std::string_view bytes, std::string_view extension) {
    const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
    std::string name(owner);
    name += '-';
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
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return std::nullopt;
    auto owner = take_owner(dir.get());
    if (!owner) return std::nullopt;
    remove_left_over(dir.get(), owner->first);
    return CoverStore(folder, std::move(dir), std::move(owner->first), std::move(owner->second));
}

CoverStore& CoverStore::operator=(CoverStore&& other) noexcept {
    if (this != &other) {
        close();
        folder_ = std::move(other.folder_);
        dir_ = std::move(other.dir_);
        owner_ = std::move(other.owner_);
        lock_ = std::move(other.lock_);
        kept_ = std::move(other.kept_);
    }
    return *this;
}

std::string CoverStore::keep(std::string_view bytes, std::string_view extension) {
    if (!dir_) return {};
    std::string name = cover_file_name(owner_, bytes, extension);
    struct stat st {};
    const bool known = name == kept_[0] || name == kept_[1];
    if (!known || ::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Written whole under a temporary name first, so a desktop never loads half a picture.
        const std::string temporary = "." + name + ".tmp";
        ::unlinkat(dir_.get(), temporary.c_str(), 0);
        UniqueFd out(::openat(dir_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600));
        if (!out) return {};
        bool written = ::fchmod(out.get(), 0600) == 0;
        try {
            if (written) write_all(out.get(), bytes);
        } catch (const std::system_error&) {
            written = false;
        }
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

void CoverStore::close() {
    if (!dir_) return;
    clear();
    // Still locked, so no start takes the name for stale meanwhile.
    ::unlinkat(dir_.get(), lock_name(owner_).c_str(), 0);
    lock_.reset();
    dir_.reset();
}
