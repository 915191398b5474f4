#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <system_error>

#include "app/player.h"
#include "app/signals.h"
#include "app/terminal.h"
#include "app/unique_fd.h"

namespace {
constexpr std::string_view CLEAR_AND_HIDE_CURSOR = "\x1b[2J\x1b[?25l";
constexpr std::string_view CLEAR_SCREEN = "\x1b[2J";
constexpr std::string_view CURSOR_HOME = "\x1b[H";
constexpr std::string_view SHOW_CURSOR_RESET_ATTRIBUTES = "\x1b[?25h\x1b[0m";
constexpr std::string_view SHOW_CURSOR_AND_RESET = "\x1b[?25h\x1b[0m\n";
constexpr std::string_view CLOSING_LINE = "[*] Orvane pure TUI audio state closed cleanly. Terminal restored.\n";

bool input_waiting(int fd) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval no_wait{0, 0};
    return ::select(fd + 1, &set, nullptr, nullptr, &no_wait) > 0;
}

// Sleeps, but returns early on a signal so that an interrupt ends the loop at once.
void sleep_for_seconds(double seconds) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    ::nanosleep(&ts, nullptr);
}

// A write to standard output that failed for good ends the run through the
// shutdown, with status 1. After a hang-up or an interrupt the failure is
// expected and the interrupt ends the run as usual.
void write_out(int fd, std::string_view data) {
    try {
        write_all(fd, data);
    } catch (const std::system_error& e) {
        if (!interrupted()) throw std::system_error(e.code(), "standard output");
    }
}

// The shutdown goes on whatever happens to the terminal meanwhile.
void write_closing(int fd, std::string_view data) {
    try {
        write_all(fd, data);
    } catch (const std::system_error&) {
    }
}
}  // namespace

TUIPlayer::Waiting TUIPlayer::poll_inputs(bool keys_open) const {
    // The bus rides on the keys' poll, so a frame that nobody calls in costs
    // it no system call of its own.
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    int top = -1;
    if (keys_open) {
        FD_SET(input_fd, &readable);
        top = input_fd;
    }
    // A descriptor beyond select's reach is left to the bus to check each frame.
    const int bus_fd = bus ? bus.fd() : -1;
    const bool bus_selectable = bus_fd >= 0 && bus_fd < FD_SETSIZE;
    if (bus_selectable) {
        FD_SET(bus_fd, &readable);
        if (bus_output_pending) FD_SET(bus_fd, &writable);
        top = std::max(top, bus_fd);
    }
    Waiting waiting{false, bus_fd >= 0 && !bus_selectable};
    timeval no_wait{0, 0};
    if (top < 0 || ::select(top + 1, &readable, &writable, nullptr, &no_wait) <= 0) return waiting;
    waiting.input = input_open && FD_ISSET(input_fd, &readable);
    if (bus_selectable) waiting.bus = FD_ISSET(bus_fd, &readable) || FD_ISSET(bus_fd, &writable);
    return waiting;
}

void TUIPlayer::check_terminal_size() {
    winsize ws{};
    int cols = 0;
    int rows = 0;
    if (::ioctl(output_fd, TIOCGWINSZ, &ws) == 0) {
        cols = ws.ws_col;
        rows = ws.ws_row;
    }
    // Whatever the old size left on the screen goes before the next frame.
    if (cols != terminal_cols || rows != terminal_rows) clear_before_frame = true;
    terminal_cols = cols;
    terminal_rows = rows;
}

bool TUIPlayer::terminal_too_small() const {
    // A size that can't be read, or reads 0, is drawn for as if it fitted.
    return terminal_cols > 0 && terminal_rows > 0 &&
           (terminal_cols < MIN_TERMINAL_COLUMNS || terminal_rows < MIN_TERMINAL_ROWS);
}

void TUIPlayer::write_frame(const std::string& screen) {
    output.clear();
    if (clear_before_frame) output += CLEAR_SCREEN;
    clear_before_frame = false;
    output += CURSOR_HOME;
    output += screen;
    write_out(output_fd, output);
}

void TUIPlayer::stop_for_job_control(TerminalMode* terminal) {
    // The shell gets its terminal back as it was, cursor shown, before the stop.
    if (terminal) terminal->suspend();
    write_out(output_fd, SHOW_CURSOR_RESET_ATTRIBUTES);
    JobControlSignals::stop_now();
    continue_after_stop(terminal);
}

void TUIPlayer::continue_after_stop(TerminalMode* terminal) {
    JobControlSignals::take_continued();
    // A hang-up comes with a SIGCONT; there is no terminal left to take over.
    if (interrupted()) return;
    if (terminal) terminal->resume();
    write_out(output_fd, CLEAR_AND_HIDE_CURSOR);
    // The sound stopped with the process: the stop is no playing time.
    last_update_time = clock();
    fps_timer = last_update_time;
    frame_count = 0;
}

bool TUIPlayer::handle_key(char key) {
    switch (std::tolower(static_cast<unsigned char>(key))) {
        case ' ':
            toggle_play();
            break;
        case 'n':
            next_track();
            break;
        case 'p':
            prev_track();
            break;
        case 'm':
            toggle_mute();
            break;
        case 'w':
            set_volume(volume + 5);
            break;
        case 's':
            set_volume(volume - 5);
            break;
        case 'q':
            return false;
        default:
            break;
    }
    return true;
}

void TUIPlayer::follow_job_control(TerminalMode* mode) {
    if (JobControlSignals::take_stop_request())
        stop_for_job_control(mode);
    else if (JobControlSignals::take_continued())
        continue_after_stop(mode);
}

bool TUIPlayer::read_inputs() {
    // Calls from the bus act before the keys of the same frame; keys that
    // came while they acted are still this frame's.
    const Waiting waiting = poll_inputs(input_open);
    if (!poll_bus(waiting.bus)) return false;
    bool keys_waiting = waiting.input || (waiting.bus && input_open && input_waiting(input_fd));
    char keys[256];
    for (; input_open && !interrupted() && keys_waiting; keys_waiting = input_waiting(input_fd)) {
        const ssize_t n = ::read(input_fd, keys, sizeof keys);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            input_open = false;
            break;
        }
        for (ssize_t i = 0; i < n && !interrupted(); ++i)
            if (!handle_key(keys[i])) return false;
    }
    return !interrupted();
}

bool TUIPlayer::look_for_tracks() {
    if (!tracks.empty() || !music_folder_may_have_changed()) return false;
    scan_music_directory();
    if (tracks.empty()) return false;
    folder_watch.reset();
    load_track();
    return true;
}

const std::string& TUIPlayer::choose_screen(bool tracks_just_found) {
    if (terminal_too_small()) return draw_size_notice();
    // The pass whose scan found the first tracks still shows the notice.
    return tracks.empty() || tracks_just_found ? draw_no_tracks_screen() : draw_player_screen();
}

void TUIPlayer::pace_frame(std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double> delta = std::chrono::steady_clock::now() - start;
    if (delta.count() >= FRAME_DELAY) return;  // an overrun is not made up
    const double left = rest_on_bus(FRAME_DELAY - delta.count());
    if (left > 0) sleep_for_seconds(left);
}

int TUIPlayer::run() {
    // From the hidden cursor to the closing line, a crash shows it again.
    const CrashRescue rescue(output_fd);
    std::exception_ptr error;
    std::optional<TerminalMode> terminal;
    std::optional<JobControlSignals> job_control;
    try {
        write_out(output_fd, CLEAR_AND_HIDE_CURSOR);
        if (UNIX_MODE) {
            terminal.emplace(input_fd);
            job_control.emplace();
        }
        TerminalMode* const mode = terminal && terminal->active() ? &*terminal : nullptr;
        check_terminal_size();
        clear_before_frame = false;  // the screen was cleared just now
        connect_bus();
        input_open = UNIX_MODE;
        while (!interrupted()) {
            const auto start = std::chrono::steady_clock::now();
            follow_job_control(mode);
            if (!read_inputs()) break;
            run_queued_seek();
            apply_probed_lengths();
            update_state();
            const bool tracks_just_found = look_for_tracks();
            if (interrupted()) break;
            check_terminal_size();
            const std::string& screen = choose_screen(tracks_just_found);
            if (interrupted()) break;
            publish_bus_changes();
            // A stop from outside can land anywhere in the pass; the screen
            // is cleared before anything is drawn over what the shell left.
            if (JobControlSignals::take_continued()) continue_after_stop(mode);
            write_frame(screen);
            start_length_probe();  // after the first frame, which shows the estimates
            pace_frame(start);
        }
    } catch (...) {
        error = std::current_exception();
    }

    job_control.reset();
    if (terminal) terminal->restore();
    disconnect_bus();
    end_analysis_decoder();
    shutdown_audio();
    write_closing(output_fd, SHOW_CURSOR_AND_RESET);
    write_closing(output_fd, CLOSING_LINE);
    if (error) std::rethrow_exception(error);
    return 0;
}
