// Slow storage for one file, preloaded into the player (LD_PRELOAD): reads
// of the file named by STALL_READS_FILE (a path, or the end of one) stall
// as a network share, a USB stick or a disk spinning up does.
//
//   STALL_READS_WHEN       no stall until this file exists (when set)
//   STALL_READS_AFTER_MS   no stall before this long after it appears, or the start (0)
//   STALL_READS_MS         how long a stall lasts (400)
//   STALL_READS_EVERY_MS   the first read this long after a stall ended
//                          stalls again; 0: one stall only (3000)
//   STALL_READS_EACH_MS    instead of stalls, every read takes this long, as
//                          on a share far away (0: stalls)
//   STALL_READS_LOG        a line per stalled read: "<ms since the start> <thread> <ms it waited>"
//   STALL_READS_OPENS      when set, opens and stats of the file's path stall
//                          as its reads do, as a share that stopped answering holds them
//
// While a stall lasts, every read of the file waits for its end, as
// storage that stops answering holds them all. Seeks are left alone, and
// opens and stats unless asked. Covers read, pread, readv, preadv and the
// stdio reads; open, openat, fopen and stat, lstat, fstatat for the opens.

#undef _FORTIFY_SOURCE  // these are the functions the fortified wrappers would wrap

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {
constexpr int MAX_FD = 4096;
std::atomic<bool> watched[MAX_FD];

const char* target() {
    static const char* const name = getenv("STALL_READS_FILE");
    return name && *name ? name : nullptr;
}

long long env_ms(const char* name, long long fallback) {
    const char* v = getenv(name);
    return v && *v ? atoll(v) : fallback;
}

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

const long long started_ms = now_ms();

bool names_target(const char* path) {
    const char* t = target();
    if (!t || !path) return false;
    const size_t n = strlen(path), m = strlen(t);
    return n >= m && strcmp(path + n - m, t) == 0 && (n == m || path[n - m - 1] == '/' || t[0] == '/');
}

void watch(int fd, const char* path) {
    if (fd >= 0 && fd < MAX_FD) watched[fd].store(names_target(path));
}

bool is_watched(int fd) { return fd >= 0 && fd < MAX_FD && watched[fd].load(); }

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void note(long long at, long long waited) {
    const char* path = getenv("STALL_READS_LOG");
    if (!path || !*path) return;
    static auto real_open = real<int (*)(const char*, int, ...)>("open");
    const int fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[96];
    const int len = snprintf(line, sizeof line, "%lld %ld %lld\n", at - started_ms, static_cast<long>(syscall(SYS_gettid)),
                             waited);
    static auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (len > 0) real_write(fd, line, static_cast<size_t>(len));
    close(fd);
}

std::mutex schedule;
long long stall_end = -1;  // the last stall's end, ms on the monotonic clock
bool stalled_once = false;

long long armed_ms = -1;  // when the stalls may begin

bool armed(long long now) {
    if (armed_ms < 0) {
        const char* when = getenv("STALL_READS_WHEN");
        if (when && *when && access(when, F_OK) != 0) return false;
        armed_ms = (when && *when ? now : started_ms) + env_ms("STALL_READS_AFTER_MS", 0);
    }
    return now >= armed_ms;
}

void stall_now();

// Before a read of a watched descriptor.
void maybe_stall(int fd) {
    if (is_watched(fd)) stall_now();
}

// Before an open or a stat of `path`.
void maybe_stall_path(const char* path) {
    const char* opens = getenv("STALL_READS_OPENS");
    if (opens && *opens && names_target(path)) stall_now();
}

void stall_now() {
    const long long now = now_ms();
    long long until = -1;
    {
        const std::lock_guard lock(schedule);
        const long long every = env_ms("STALL_READS_EVERY_MS", 3000);
        const long long each = env_ms("STALL_READS_EACH_MS", 0);
        if (each > 0) {
            if (armed(now)) until = now + each;
        } else if (now < stall_end) {
            until = stall_end;  // storage that does not answer holds every read
        } else if (armed(now) && (every > 0 || !stalled_once) &&
                   (stall_end < 0 || now - stall_end >= every)) {
            stall_end = until = now + env_ms("STALL_READS_MS", 400);
            stalled_once = true;
        }
    }
    if (until < 0) return;
    for (long long left = until - now_ms(); left > 0; left = until - now_ms()) {
        const timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
        nanosleep(&ts, nullptr);
    }
    note(now, now_ms() - now);
}
}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static auto real_open = real<int (*)(const char*, int, ...)>("open");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    maybe_stall_path(path);
    maybe_stall_path(path);
    const int fd = real_open(path, flags, mode);
    watch(fd, path);
    return fd;
}

int open64(const char* path, int flags, ...) {
    static auto real_open = real<int (*)(const char*, int, ...)>("open64");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    const int fd = real_open(path, flags, mode);
    watch(fd, path);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    static auto real_openat = real<int (*)(int, const char*, int, ...)>("openat");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    maybe_stall_path(path);
    maybe_stall_path(path);
    const int fd = real_openat(dir, path, flags, mode);
    watch(fd, path);
    return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
    static auto real_openat = real<int (*)(int, const char*, int, ...)>("openat64");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    const int fd = real_openat(dir, path, flags, mode);
    watch(fd, path);
    return fd;
}

FILE* fopen(const char* path, const char* mode) {
    static auto real_fopen = real<FILE* (*)(const char*, const char*)>("fopen");
    maybe_stall_path(path);
    maybe_stall_path(path);
    FILE* f = real_fopen(path, mode);
    if (f) watch(fileno(f), path);
    return f;
}

FILE* fopen64(const char* path, const char* mode) {
    static auto real_fopen = real<FILE* (*)(const char*, const char*)>("fopen64");
    FILE* f = real_fopen(path, mode);
    if (f) watch(fileno(f), path);
    return f;
}

int close(int fd) {
    static auto real_close = real<int (*)(int)>("close");
    if (fd >= 0 && fd < MAX_FD) watched[fd].store(false);
    return real_close(fd);
}

int fclose(FILE* f) {
    static auto real_fclose = real<int (*)(FILE*)>("fclose");
    if (f) {
        const int fd = fileno(f);
        if (fd >= 0 && fd < MAX_FD) watched[fd].store(false);
    }
    return real_fclose(f);
}

ssize_t read(int fd, void* buf, size_t n) {
    static auto real_read = real<ssize_t (*)(int, void*, size_t)>("read");
    maybe_stall(fd);
    return real_read(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
    static auto real_pread = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    maybe_stall(fd);
    return real_pread(fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
    static auto real_pread = real<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    maybe_stall(fd);
    return real_pread(fd, buf, n, at);
}

ssize_t readv(int fd, const iovec* iov, int count) {
    static auto real_readv = real<ssize_t (*)(int, const iovec*, int)>("readv");
    maybe_stall(fd);
    return real_readv(fd, iov, count);
}

ssize_t preadv(int fd, const iovec* iov, int count, off_t at) {
    static auto real_preadv = real<ssize_t (*)(int, const iovec*, int, off_t)>("preadv");
    maybe_stall(fd);
    return real_preadv(fd, iov, count, at);
}

int stat(const char* path, struct stat* st) {
    static auto real_stat = real<int (*)(const char*, struct stat*)>("stat");
    maybe_stall_path(path);
    return real_stat(path, st);
}

int lstat(const char* path, struct stat* st) {
    static auto real_lstat = real<int (*)(const char*, struct stat*)>("lstat");
    maybe_stall_path(path);
    return real_lstat(path, st);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
    static auto real_fstatat = real<int (*)(int, const char*, struct stat*, int)>("fstatat");
    maybe_stall_path(path);
    return real_fstatat(dir, path, st, flags);
}

size_t fread(void* buf, size_t size, size_t n, FILE* f) {
    static auto real_fread = real<size_t (*)(void*, size_t, size_t, FILE*)>("fread");
    if (f) maybe_stall(fileno(f));
    return real_fread(buf, size, n, f);
}

size_t fread_unlocked(void* buf, size_t size, size_t n, FILE* f) {
    static auto real_fread = real<size_t (*)(void*, size_t, size_t, FILE*)>("fread_unlocked");
    if (f) maybe_stall(fileno(f));
    return real_fread(buf, size, n, f);
}

}  // extern "C"
