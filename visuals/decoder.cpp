#include "visuals/decoder.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

extern char** environ;

namespace {
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns a started child: it is always waited for, and killed first if it is
// still running when the owner gives up on it.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void wait() {
        while (pid_ > 0) {
            if (::waitpid(pid_, nullptr, 0) >= 0 || errno != EINTR) pid_ = -1;
        }
    }

private:
    pid_t pid_;
};

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Bytes of s16le become floats as they arrive, straight into the sample
// buffer; a sample split across two reads is carried over, and an odd final
// byte is dropped.
class SampleAssembler {
public:
    void feed(const unsigned char* bytes, std::size_t n) {
        if (n == 0) return;
        if (has_carry_) {
            *samples_.extend(1) = to_float(carry_, bytes[0]);
            has_carry_ = false;
            ++bytes;
            --n;
        }
        const std::size_t count = n / 2;
        float* out = samples_.extend(count);
        for (std::size_t i = 0; i < count; ++i) out[i] = to_float(bytes[2 * i], bytes[2 * i + 1]);
        if (n % 2 != 0) {
            carry_ = bytes[n - 1];
            has_carry_ = true;
        }
    }
    SampleBuffer& samples() { return samples_; }

private:
    static float to_float(unsigned char lo, unsigned char hi) {
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        return static_cast<float>(value) * (1.0f / 32768.0f);  // exact: a power of two
    }
    SampleBuffer samples_;
    unsigned char carry_ = 0;
    bool has_carry_ = false;
};
}  // namespace

std::vector<std::string> decoder_arguments(const std::string& path) {
    return {"ffmpeg", "-y", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "44100", "-"};
}

std::optional<SampleBuffer> decode_track_samples(const std::string& path, const std::atomic<bool>& stop) {
    auto out = make_pipe();
    auto err = make_pipe();
    if (!out || !err) return std::nullopt;

    SpawnActions actions;
    // The decoder reads its standard input for commands and would change a
    // terminal it found there, so it gets /dev/null instead of ours.
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out->write_end.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err->write_end.get(), STDERR_FILENO);

    std::vector<std::string> args = decoder_arguments(path);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) return std::nullopt;
    ChildProcess child(pid);
    out->write_end.reset();
    err->write_end.reset();

    SampleAssembler assembler;
    unsigned char buf[65536];
    pollfd fds[2] = {{out->read_end.get(), POLLIN, 0}, {err->read_end.get(), POLLIN, 0}};
    int open_count = 2;
    bool failed = false;
    while (open_count > 0 && !failed) {
        if (stop) return std::nullopt;  // the child's guard kills and reaps it
        // The timeout only bounds how late an interrupt is noticed.
        const int ready = ::poll(fds, 2, 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                if (k == 0) assembler.feed(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                if (n < 0 && k == 0) failed = true;
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    if (failed) return std::nullopt;
    child.wait();
    if (stop || assembler.samples().empty()) return std::nullopt;
    return std::move(assembler.samples());
}
