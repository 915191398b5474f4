#pragma once

// A private PipeWire session for one test, as a desktop runs it: a session
// bus of its own, `pipewire`, the `wireplumber` session manager and the
// `pipewire-pulse` server, on private runtime, config, state and home
// folders, with a null sink from PipeWire's own configuration or made by the
// session manager (see SinkMaker). Players reach
// it through pipewire-pulse's socket; parec records the sink's monitor and
// pactl tells the sink's state and its streams. The test can kill all the
// daemons and start them again, or restart the session manager alone. Every
// process started here is killed with the object that started it, and also
// when the test process dies first (TiedProcess).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

// Who makes the session's null sink: PipeWire from its own configuration, so
// it stays whatever the session manager does, or the session manager, as it
// makes a desktop's cards, so that its restart takes the sink away and
// brings it back.
enum class SinkMaker { pipewire, session_manager };

class PipeWireSession {
public:
    explicit PipeWireSession(SinkMaker maker = SinkMaker::pipewire) {
        for (const std::string& dir : {runtime_, home_, config_ + "/pipewire/pipewire.conf.d",
                                       config_ + "/pipewire/pipewire-pulse.conf.d", config_ + "/wireplumber/main.lua.d",
                                       config_ + "/wireplumber/scripts", state_})
            std::filesystem::create_directories(dir);
        ::chmod(runtime_.c_str(), 0700);  // as a login makes it; PipeWire warns otherwise
        // The graph runs at the sink's rate, so nothing between the player and
        // the recording is resampled.
        std::ofstream pipewire_conf(config_ + "/pipewire/pipewire.conf.d/orvane-test.conf");
        pipewire_conf << "context.properties = {\n"
                         "    default.clock.rate = 44100\n"
                         "    default.clock.allowed-rates = [ 44100 ]\n"
                         "}\n";
        if (maker == SinkMaker::pipewire) {
            // It lingers whoever links to it.
            pipewire_conf << "context.objects = [\n"
                             "    { factory = adapter\n"
                             "        args = {\n"
                             "            factory.name     = support.null-audio-sink\n"
                             "            node.name        = \""
                          << SINK
                          << "\"\n"
                             "            node.description = \""
                          << SINK
                          << "\"\n"
                             "            media.class      = Audio/Sink\n"
                             "            audio.position   = [ FL FR ]\n"
                             "            audio.rate       = 44100\n"
                             "            object.linger    = true\n"
                             "            monitor.channel-volumes = true\n"
                             "        }\n"
                             "    }\n"
                             "]\n";
        } else {
            // A node of the manager's own, which goes when the manager does.
            std::ofstream(config_ + "/wireplumber/main.lua.d/99-orvane-test.lua") << "load_script(\"orvane-test-sink.lua\")\n";
            std::ofstream(config_ + "/wireplumber/scripts/orvane-test-sink.lua")
                << "test_sink = Node(\"adapter\", {\n"
                   "  [\"factory.name\"] = \"support.null-audio-sink\",\n"
                   "  [\"node.name\"] = \""
                << SINK
                << "\",\n"
                   "  [\"node.description\"] = \""
                << SINK
                << "\",\n"
                   "  [\"media.class\"] = \"Audio/Sink\",\n"
                   "  [\"audio.position\"] = \"FL,FR\",\n"
                   "  [\"audio.rate\"] = \"44100\",\n"
                   "  [\"monitor.channel-volumes\"] = \"true\",\n"
                   "})\n"
                   "test_sink:activate(Feature.Proxy.BOUND)\n";
        }
        // pipewire-pulse listens on the test's own socket; the players' is a
        // second name for it (see admit_players).
        std::ofstream(config_ + "/pipewire/pipewire-pulse.conf.d/orvane-test.conf")
            << "pulse.properties = {\n"
               "    server.address = [ \"unix:"
            << control_socket_
            << "\" ]\n"
               "}\n";
        std::ofstream(client_conf_) << "autospawn = no\n";
    }
    ~PipeWireSession() {
        recorders_.clear();
        pulse_.reset();
        manager_.reset();
        pipewire_.reset();
        bus_.reset();
    }
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    // What the waits below do between their looks, such as reading the
    // player's terminal so that it never blocks on a full one.
    std::function<void()> wait_step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };

    static constexpr const char* SINK = "orvane_test_sink";

    // Starts the bus (once) and the three daemons, and waits until the sink
    // is listed. Players can't connect yet (see admit_players), so a recorder
    // can be in place before the first sound. Empty on success; otherwise
    // why, and unavailable() tells whether PipeWire can't run here at all.
    std::string start() {
        unavailable_ = false;
        for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl", "parec"})
            if (find_program(program).empty())
                return cannot_run(std::string(program) + " is not installed (scripts/setup.sh all installs it)");
        if (!bus_ || !bus_->running()) {
            std::filesystem::remove(bus_socket_);
            bus_ = spawn_logged({find_program("dbus-daemon"), "--session", "--nofork", "--address=unix:path=" + bus_socket_},
                                "dbus-daemon");
            if (std::string why = wait_for_socket(bus_, "dbus-daemon", bus_socket_); !why.empty()) return why;
        }
        if (running()) return "already running";
        pipewire_ = spawn_logged({find_program("pipewire")}, "pipewire");
        if (std::string why = wait_for_socket(pipewire_, "pipewire", runtime_ + "/pipewire-0"); !why.empty()) return why;
        if (std::string why = start_session_manager(); !why.empty()) return why;
        pulse_ = spawn_logged({find_program("pipewire-pulse")}, "pipewire-pulse");
        if (std::string why = wait_for_socket(pulse_, "pipewire-pulse", control_socket_); !why.empty()) return why;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!sink_state()) {
            if (std::string why = ended_at_start(); !why.empty()) return why;
            if (std::chrono::steady_clock::now() > deadline) return "the null sink was not listed within 10 s" + logs();
            wait_step();
        }
        return {};
    }

    // Opens the players' socket: from now on a player can connect. It is a
    // second name of the server's socket, made afresh as a restarted server
    // makes its socket; until then the old name is left, stale, as a killed
    // server leaves its socket.
    bool admit_players() {
        std::filesystem::remove(player_socket_);
        return ::link(control_socket_.c_str(), player_socket_.c_str()) == 0;
    }

    // start() and admit_players(), for a test that records nothing first.
    std::string start_admitting() {
        std::string why = start();
        if (why.empty() && !admit_players()) why = "could not open the players' socket";
        return why;
    }

    // Whether the last start failed because PipeWire can't run here: a
    // program missing, or a daemon that ended as it started.
    bool unavailable() const { return unavailable_; }

    // Ends all three daemons at once, as a crash would; their sockets stay
    // behind, stale. The session bus stays.
    void kill() {
        pulse_.reset();
        manager_.reset();
        pipewire_.reset();
    }

    // The session manager alone: ended (by `sig`, SIGTERM as a restart by
    // the service manager does, SIGKILL as a crash) and started again. Every
    // link it made goes with it, and the sink too where it made that; the
    // new one links what connects from now on.
    std::string restart_session_manager(int sig = SIGTERM) {
        if (manager_) {
            manager_->signal(sig);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (manager_->running() && std::chrono::steady_clock::now() < deadline) wait_step();
        }
        manager_.reset();
        return start_session_manager();
    }

    bool running() {
        return pipewire_ && pipewire_->running() && manager_ && manager_->running() && pulse_ && pulse_->running();
    }

    // Runs pactl against the session; what it printed, or nothing when it
    // failed or took longer than `timeout_s`.
    std::optional<std::string> pactl(const std::vector<std::string>& args, double timeout_s = 5) {
        std::vector<std::string> full = {find_program("pactl"), "--server=unix:" + control_socket_};
        full.insert(full.end(), args.begin(), args.end());
        const std::string out = root_ / "pactl.out";
        auto child = TiedProcess::spawn(full, env(), out, root_ / "pactl.err");
        if (!child) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (child->running()) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            wait_step();
        }
        if (child->exit_code() != 0) return std::nullopt;
        return file_text(out);
    }

    // The sink's state as pactl lists it (RUNNING, IDLE, SUSPENDED); nothing
    // while the sink is not listed.
    std::optional<std::string> sink_state() {
        const auto list = pactl({"list", "sinks", "short"});
        if (!list) return std::nullopt;
        for (const std::string& line : split_lines(*list)) {
            const auto fields = tab_fields(line);
            if (fields.size() >= 5 && fields[1] == SINK) return fields[4];
        }
        return std::nullopt;
    }

    // The default sink as pactl's server information names it; nothing when
    // pactl failed. It answers while a stuck stream holds up the sinks'
    // listing, as pipewire-pulse does until that stream goes.
    std::optional<std::string> default_sink() {
        const auto info = pactl({"info"});
        if (!info) return std::nullopt;
        const std::string key = "Default Sink: ";
        for (const std::string& line : split_lines(*info))
            if (line.rfind(key, 0) == 0) return line.substr(key.size());
        return std::nullopt;
    }

    // The streams playing into the session (`pactl list sink-inputs short`,
    // one a line); nothing when pactl failed. The recorders are source
    // outputs and are not among them.
    std::optional<std::vector<std::string>> sink_inputs() {
        const auto list = pactl({"list", "sink-inputs", "short"});
        if (!list) return std::nullopt;
        std::vector<std::string> out;
        for (const std::string& line : split_lines(*list))
            if (!line.empty()) out.push_back(line);
        return out;
    }

    // parec on the sink's monitor, once it records; nothing when none did
    // within 10 s. A recorder is linked by the session manager, so one that
    // connected before the manager was ready is replaced by another.
    std::shared_ptr<SinkRecorder> record() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string path = root_ / ("recording" + std::to_string(recordings_++) + ".raw");
            auto parec = TiedProcess::spawn(
                {find_program("parec"), "--server=unix:" + control_socket_, "--device=" + std::string(SINK) + ".monitor",
                 "--raw", "--format=s16le", "--rate=44100", "--channels=2", "--latency-msec=10",
                 "--client-name=orvane-test"},
                env(), path, root_ / "parec.err");
            if (!parec) return nullptr;
            auto recorder = std::make_shared<SinkRecorder>(std::move(*parec), path);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (recorder->recording().bytes() == 0 && recorder->running() &&
                   std::chrono::steady_clock::now() < give_up)
                wait_step();
            if (recorder->recording().bytes() > 0) {
                recorders_.push_back(recorder);
                return recorder;
            }
        }
        return nullptr;
    }

    // What a player needs in its environment to use this session's server
    // and nothing else.
    std::map<std::string, std::string> player_env(std::map<std::string, std::string> env) const {
        env["SDL_AUDIODRIVER"] = "pulseaudio";
        env["PULSE_SERVER"] = "unix:" + player_socket_;
        env["PULSE_CLIENTCONFIG"] = client_conf_;
        return env;
    }

    // The daemons' logs, for a failure or a skip.
    std::string logs() const {
        std::string out;
        for (const char* name : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon"}) {
            const std::string text = file_text(root_ / (std::string(name) + ".log"));
            if (!text.empty()) out += "\n--- " + std::string(name) + ":\n" + tail_of(text, 1500);
        }
        return out;
    }
    const std::string& player_socket() const { return player_socket_; }
    const std::string& bus_address() const { return bus_address_; }

private:
    std::string start_session_manager() {
        manager_ = spawn_logged({find_program("wireplumber")}, "wireplumber");
        if (!manager_) return "could not fork for wireplumber";
        // It has nothing to show that it is ready but the links it makes;
        // record() waits for those. Here: that it did not end as it started.
        const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < settle) {
            if (!manager_->running()) return cannot_run("wireplumber ended at start" + logs());
            wait_step();
        }
        return {};
    }

    std::optional<TiedProcess> spawn_logged(const std::vector<std::string>& args, const std::string& name) {
        const std::string log = root_ / (name + ".log");
        std::ofstream(log, std::ios::app) << "---- start\n";
        return TiedProcess::spawn(args, env(), "/dev/null", log);
    }

    // Waits until the daemon answers on `socket`.
    std::string wait_for_socket(std::optional<TiedProcess>& daemon, const std::string& name, const std::string& socket) {
        if (!daemon) return "could not fork for " + name;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!socket_answers(socket)) {
            if (!daemon->running())
                return cannot_run(name + " ended at start (status " + std::to_string(daemon->exit_code()) + ")" + logs());
            if (std::chrono::steady_clock::now() > deadline) return name + " did not answer within 10 s" + logs();
            wait_step();
        }
        return {};
    }

    std::string ended_at_start() {
        for (auto* daemon : {&pipewire_, &manager_, &pulse_})
            if (!*daemon || !(*daemon)->running()) return cannot_run("a daemon ended at start" + logs());
        return {};
    }

    std::string cannot_run(std::string why) {
        unavailable_ = true;
        return why;
    }

    static std::vector<std::string> tab_fields(const std::string& line) {
        std::vector<std::string> out;
        std::size_t from = 0;
        for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            out.push_back(line.substr(from, tab - from));
        out.push_back(line.substr(from));
        return out;
    }

    // A clean environment: the daemons and clients find no other session,
    // no user's folders, no system bus and no other server.
    std::map<std::string, std::string> env() const {
        return {{"PATH", "/usr/bin:/bin"},
                {"HOME", home_},
                {"XDG_RUNTIME_DIR", runtime_},
                {"XDG_CONFIG_HOME", config_},
                {"XDG_STATE_HOME", state_},
                {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root_ / "no-system-bus")},
                {"PULSE_CLIENTCONFIG", client_conf_},
                {"LANG", "C"}};
    }

    TempDir root_{"pipewire"};
    std::string runtime_ = root_ / "runtime";
    std::string home_ = root_ / "home";
    std::string config_ = home_ + "/.config";
    std::string state_ = home_ + "/.local/state";
    std::string client_conf_ = root_ / "client.conf";
    std::string bus_socket_ = root_ / "bus";
    std::string bus_address_ = "unix:path=" + bus_socket_;
    std::string control_socket_ = root_ / "control";  // the test's: pactl and parec
    std::string player_socket_ = root_ / "native";    // the player's
    bool unavailable_ = false;
    int recordings_ = 0;
    // Declared in the order they start; the destructor ends them the other way.
    std::optional<TiedProcess> bus_;
    std::optional<TiedProcess> pipewire_;
    std::optional<TiedProcess> manager_;
    std::optional<TiedProcess> pulse_;
    std::vector<std::shared_ptr<SinkRecorder>> recorders_;
};
