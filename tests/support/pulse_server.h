#pragma once

// A real PulseAudio daemon for one test: user mode, no default script, a
// null sink whose monitor carries exactly what the sink plays, private
// sockets and private runtime, state and home folders. The test can kill it,
// start it again on the same socket, stop and continue it, and change its
// sinks with pactl; parec records a sink's monitor. Every process started
// here is killed with the object that started it, and also when the test
// process dies first (its parent-death signal).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/sweep_audio.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"
#include "system/unix_socket.h"

// A helper program in a process group of its own, killed (with all its
// group) when the object ends, and by the kernel when the thread that
// started it ends. Standard input is /dev/null; standard output and error go
// to files. Start it from the test's main thread: the death signal follows
// the starting thread, not the process.
class TiedProcess {
public:
    static std::optional<TiedProcess> spawn(const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& env,
                                            const std::string& out_path, const std::string& err_path) {
        // Everything the child needs is prepared before the fork: after it,
        // a process with threads may only make async-signal-safe calls.
        std::vector<std::string> arg_strings = args;
        std::vector<char*> argv;
        for (std::string& a : arg_strings) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (std::string& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();

        const pid_t pid = ::fork();
        if (pid < 0) return std::nullopt;
        if (pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);  // the test died before the line above
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (in < 0 || out < 0 || err < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(pid, pid);  // also here, so that a kill of the group right away finds it
        return TiedProcess(pid);
    }

    TiedProcess(TiedProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    TiedProcess& operator=(TiedProcess&& other) noexcept {
        if (this != &other) {
            kill();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }
    TiedProcess(const TiedProcess&) = delete;
    TiedProcess& operator=(const TiedProcess&) = delete;
    ~TiedProcess() { kill(); }

    pid_t pid() const { return pid_; }

    // A signal to the whole group, such as SIGSTOP and SIGCONT.
    void signal(int sig) const {
        if (pid_ > 0) ::kill(-pid_, sig);
    }

    // True while the program has not exited; reaps it once it has.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == 0) return true;
        if (r == pid_ && WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
        pid_ = -1;
        return false;
    }
    // Its exit status once `running` has seen it end by itself; -1 otherwise.
    int exit_code() const { return exit_code_; }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    explicit TiedProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

inline std::string file_text(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The last `n` characters of a log, for a failure message.
inline std::string tail_of(const std::string& text, std::size_t n = 600) {
    return text.size() > n ? "..." + text.substr(text.size() - n) : text;
}

// The first of `names` found in the usual program folders; empty when none is.
inline std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

class PulseServer;

// parec recording a sink's monitor, raw signed 16-bit stereo at 44100 Hz, in
// small fragments so that what the sink plays lands in the file within a few
// milliseconds. The recording stays readable after parec has ended (it ends
// by itself when its server or its sink goes away).
class SinkRecorder {
public:
    SinkRecorder(TiedProcess parec, const std::string& path) : parec_(std::move(parec)), recording_(path) {}
    Recording& recording() { return recording_; }
    const Recording& recording() const { return recording_; }
    bool running() { return parec_.running(); }
    void stop() { parec_.kill(); }

private:
    TiedProcess parec_;
    Recording recording_;
};

class PulseServer {
public:
    PulseServer() {
        for (const std::string& dir : {runtime_, state_, home_}) std::filesystem::create_directories(dir);
        // Nothing of ours may start a daemon of its own when this one is down.
        std::ofstream(client_conf_) << "autospawn = no\n";
    }
    ~PulseServer() {
        recorders_.clear();
        daemon_.reset();
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // What the waits below do between their looks, such as reading the
    // player's terminal so that it never blocks on a full one.
    std::function<void()> wait_step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };

    // The sink every start makes, the default one.
    static constexpr const char* SINK = "orvane_test_sink";

    // Starts the daemon with the null sink and the test's own socket, and
    // waits until it answers there. Players can't connect yet (see
    // admit_players), so a recorder can be in place before the first sound.
    // Empty on success; otherwise why the daemon could not start.
    std::string start() {
        const std::string program = find_program("pulseaudio");
        if (program.empty()) return "pulseaudio is not installed (scripts/setup.sh all installs it)";
        if (daemon_ && daemon_->running()) return "already running";
        const std::vector<std::string> args = {
            program, "-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1", "--realtime=no",
            "--high-priority=no", "--no-cpu-limit=yes", "--disable-shm=yes", "--log-target=stderr",
            "--log-level=warning", "--log-time=yes",
            // -L takes one module and its arguments as a single word.
            "-L", sink_module_arguments(SINK),
            "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + control_socket_};
        std::ofstream(log_, std::ios::app) << "---- start\n";
        daemon_ = TiedProcess::spawn(args, daemon_env(), root_ / "pulseaudio.out", log_);
        if (!daemon_) return "could not fork for pulseaudio";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!socket_answers(control_socket_)) {
            if (!daemon_->running())
                return "pulseaudio ended at start (status " + std::to_string(daemon_->exit_code()) +
                       "): " + tail_of(file_text(log_));
            if (std::chrono::steady_clock::now() > deadline)
                return "pulseaudio did not answer within 10 s: " + tail_of(file_text(log_));
            wait_step();
        }
        return {};
    }

    // Opens the players' socket: from now on the player can connect.
    bool admit_players() {
        return pactl({"load-module", "module-native-protocol-unix", "auth-anonymous=1", "socket=" + player_socket_})
            .has_value();
    }

    // start() and admit_players(), for a test that records nothing first.
    std::string start_admitting() {
        std::string why = start();
        if (why.empty() && !admit_players()) why = "pactl could not open the players' socket";
        return why;
    }

    // Ends the daemon at once, as a crash would; its sockets stay behind, stale.
    void kill() {
        if (daemon_) daemon_->kill();
        daemon_.reset();
    }
    // The daemon stops answering while its sockets stay open, then carries on.
    void stop() const {
        if (daemon_) daemon_->signal(SIGSTOP);
    }
    void resume() const {
        if (daemon_) daemon_->signal(SIGCONT);
    }
    bool running() { return daemon_ && daemon_->running(); }
    pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }

    // Runs pactl against the daemon; what it printed, or nothing when it
    // failed or took longer than `timeout_s`.
    std::optional<std::string> pactl(const std::vector<std::string>& args, double timeout_s = 5) {
        const std::string program = find_program("pactl");
        if (program.empty()) return std::nullopt;
        std::vector<std::string> full = {program, "--server=unix:" + control_socket_};
        full.insert(full.end(), args.begin(), args.end());
        const std::string out = root_ / "pactl.out";
        auto child = TiedProcess::spawn(full, client_env(), out, root_ / "pactl.err");
        if (!child) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (child->running()) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            wait_step();
        }
        if (child->exit_code() != 0) return std::nullopt;
        return file_text(out);
    }

    // Suspends a sink once nothing has played on it for `seconds`, as every
    // desktop's server does.
    bool suspend_when_idle(int seconds = 1) {
        return pactl({"load-module", "module-suspend-on-idle", "timeout=" + std::to_string(seconds)}).has_value();
    }

    // The state `pactl list sinks short` gives `sink` (RUNNING, IDLE,
    // SUSPENDED); nothing when it could not be read.
    std::optional<std::string> sink_state(const std::string& sink = SINK) {
        const auto list = pactl({"list", "sinks", "short"});
        if (!list) return std::nullopt;
        std::size_t at = 0;
        while (at < list->size()) {
            const std::size_t end = std::min(list->find('\n', at), list->size());
            std::vector<std::string> columns;
            std::size_t from = at;
            while (from < end) {
                const std::size_t tab = std::min(list->find('\t', from), end);
                columns.push_back(list->substr(from, tab - from));
                from = tab + 1;
            }
            if (columns.size() >= 5 && columns[1] == sink) return columns.back();
            at = end + 1;
        }
        return std::nullopt;
    }

    // The index of each stream playing into the server (`pactl list
    // sink-inputs short`); nothing when pactl failed.
    std::optional<std::vector<std::string>> sink_inputs() {
        const auto list = pactl({"list", "sink-inputs", "short"});
        if (!list) return std::nullopt;
        std::vector<std::string> out;
        for (const std::string& line : split_lines(*list))
            if (!line.empty()) out.push_back(line.substr(0, line.find('\t')));
        return out;
    }

    // Another null sink; the index of its module, for unloading it.
    std::optional<std::string> load_sink(const std::string& name) {
        auto index = pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=44100", "format=s16le",
                            "channels=2", "sink_properties=device.description=" + name});
        if (!index) return std::nullopt;
        while (!index->empty() && (index->back() == '\n' || index->back() == ' ')) index->pop_back();
        return index;
    }
    // The module that made sink `name`, from `pactl list sinks`.
    std::optional<std::string> module_of_sink(const std::string& name) {
        const auto list = pactl({"list", "sinks"});
        if (!list) return std::nullopt;
        const std::size_t at = list->find("Name: " + name + "\n");
        if (at == std::string::npos) return std::nullopt;
        const std::size_t module = list->find("Owner Module: ", at);
        if (module == std::string::npos) return std::nullopt;
        const std::size_t start = module + std::string("Owner Module: ").size();
        return list->substr(start, list->find('\n', start) - start);
    }

    // parec on `sink`'s monitor, once it records: a monitor records silence
    // while its sink plays nothing. Nothing when parec did not start recording.
    // A new null sink renders its first two seconds in one block, so neither
    // parec nor a player would get anything from it before then; suspending
    // and resuming it starts it over in the small blocks parec asks for. So
    // record a sink before a player plays on it.
    std::shared_ptr<SinkRecorder> record(const std::string& sink = SINK) {
        const std::string program = find_program("parec");
        if (program.empty()) return nullptr;
        const std::string path = root_ / ("recording" + std::to_string(recorders_.size()) + ".raw");
        auto parec = TiedProcess::spawn(
            {program, "--server=unix:" + control_socket_, "--device=" + sink + ".monitor", "--raw",
             "--format=s16le", "--rate=44100", "--channels=2", "--latency-msec=10", "--client-name=orvane-test"},
            client_env(), path, root_ / "parec.err");
        if (!parec) return nullptr;
        auto recorder = std::make_shared<SinkRecorder>(std::move(*parec), path);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        auto nudge = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        while (recorder->recording().bytes() == 0) {
            if (!recorder->running() || std::chrono::steady_clock::now() > deadline) return nullptr;
            if (std::chrono::steady_clock::now() > nudge) {
                pactl({"suspend-sink", sink, "1"});
                pactl({"suspend-sink", sink, "0"});
                nudge = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            }
            wait_step();
        }
        recorders_.push_back(recorder);
        return recorder;
    }

    // What a player needs in its environment to use this server and nothing else.
    std::map<std::string, std::string> player_env(std::map<std::string, std::string> env) const {
        env["SDL_AUDIODRIVER"] = "pulseaudio";
        env["PULSE_SERVER"] = "unix:" + player_socket_;
        env["PULSE_CLIENTCONFIG"] = client_conf_;
        return env;
    }

    std::string log() const { return file_text(log_); }
    const std::string& player_socket() const { return player_socket_; }

private:
    static std::string sink_module_arguments(const std::string& name) {
        return "module-null-sink sink_name=" + name + " rate=44100 format=s16le channels=2 sink_properties=device.description=" + name;
    }

    // A clean environment: the daemon finds no session, no user's folders
    // and no other server.
    std::map<std::string, std::string> daemon_env() const {
        return {{"PATH", "/usr/bin:/bin"},
                {"HOME", home_},
                {"XDG_RUNTIME_DIR", runtime_},
                {"XDG_CONFIG_HOME", home_ + "/.config"},
                {"PULSE_RUNTIME_PATH", runtime_},
                {"PULSE_STATE_PATH", state_},
                {"PULSE_CLIENTCONFIG", client_conf_},
                {"LANG", "C"}};
    }
    std::map<std::string, std::string> client_env() const { return daemon_env(); }

    TempDir root_{"pulse"};
    std::string runtime_ = root_ / "runtime";
    std::string state_ = root_ / "state";
    std::string home_ = root_ / "home";
    std::string client_conf_ = root_ / "client.conf";
    std::string log_ = root_ / "pulseaudio.log";
    std::string control_socket_ = root_ / "control";  // the test's: pactl and parec
    std::string player_socket_ = root_ / "native";    // the player's
    std::optional<TiedProcess> daemon_;
    std::vector<std::shared_ptr<SinkRecorder>> recorders_;
};

// The daemon, a recorder on its sink (a null sink nobody records renders in
// blocks of two seconds, and its latency with them), then the players'
// socket; empty when all are up, otherwise why not.
inline std::string start_recorded(PulseServer& pulse, std::shared_ptr<SinkRecorder>& rec) {
    if (std::string why = pulse.start(); !why.empty()) return why;
    rec = pulse.record();
    if (!rec) return "parec did not record the null sink's monitor";
    if (!pulse.admit_players()) return "pactl could not open the players' socket";
    return {};
}
