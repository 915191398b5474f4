#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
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
#include "system/crash_rescue.h"
#include "system/interrupts.h"
#include "system/screen_handback.h"
#include "system/terminal.h"
#include "system/unique_fd.h"

namespace {
constexpr std::string_view CLEAR_AND_HIDE_CURSOR = "\x1b[2J\x1b[?25l";
constexpr std::string_view CLEAR_SCREEN = "\x1b[2J";
constexpr std::string_view CURSOR_HOME = "\x1b[H";
constexpr std::string_view CLOSING_LINE = "[*] Orvane pure TUI audio state closed cleanly. Terminal restored.\n";

timespec to_timespec(std::chrono::nanoseconds span) {
    const auto ns = std::max<std::chrono::nanoseconds::rep>(0, span.count());
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// A write to standard output that failed for good ends the run through the
// shutdown, with status 1. After a hang-up or an interrupt the failure is
// expected and the interrupt ends the run as usual, at the frame's wait.
void write_out(int fd, std::string_view data) {
    try {
        write_all(fd, data);
    } catch (const std::system_error& e) {
        if (!interrupted() && !interrupt_pending()) throw std::system_error(e.code(), "standard output");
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

TUIPlayer::Waiting TUIPlayer::wait_for_inputs(bool keys_open, std::chrono::nanoseconds timeout) const {
    // The bus rides on the keys' wait, so a frame that nobody calls in costs
    // it no system call of its own.
    pollfd fds[2];
    nfds_t count = 0;
    if (keys_open) fds[count++] = {input_fd, POLLIN, 0};
    // With no room for another call, what the bus holds waits for the next frame.
    const bool on_bus = bus && !bus_calls.full();
    if (on_bus) fds[count++] = {bus.fd(), static_cast<short>(POLLIN | (bus_output_pending ? POLLOUT : 0)), 0};
    const timespec limit = to_timespec(timeout);
    // The handled signals come in here and only here, while the loop runs.
    const int ready = ::ppoll(count ? fds : nullptr, count, &limit, wait_mask);
    Waiting waiting;
    if (ready < 0) {
        waiting.signalled = errno == EINTR;
        return waiting;
    }
    waiting.input = keys_open && fds[0].revents != 0;
    waiting.bus = on_bus && fds[count - 1].revents != 0;
    return waiting;
}

void TUIPlayer::rest_until(std::chrono::steady_clock::time_point frame_end) {
    // Clients ask several things in turn before they act; answering in the
    // rest spares each question a wait for the next frame. Keys, and what
    // the calls answered here asked for, act at the next frame's start.
    keys_waiting = false;
    for (;;) {
        const auto left = frame_end - std::chrono::steady_clock::now();
        const Waiting waiting = wait_for_inputs(input_open && !keys_waiting, std::max(left, decltype(left)::zero()));
        keys_waiting = keys_waiting || waiting.input;
        if (waiting.bus && !poll_bus(true)) return;
        if (waiting.signalled || std::chrono::steady_clock::now() >= frame_end) return;
    }
}

void TUIPlayer::follow_terminal_size() {
    if (take_resized()) check_terminal_size();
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
    // Nothing feeds the output while stopped: it is let go, so that the
    // server can suspend the sink (a headset can sleep).
    try_audio([](AudioLayer& a) { a.before_stop(); });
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
    try_audio([](AudioLayer& a) { a.after_continue(); });
    if (terminal) terminal->resume();
    write_out(output_fd, CLEAR_AND_HIDE_CURSOR);
    check_terminal_size();  // the window may have changed meanwhile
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
    // What the bus still holds is taken before the keys, and acts after them;
    // the keys are those the last frame's wait saw arrive, read in one go.
    if (!poll_bus(false)) return false;
    if (!input_open || !std::exchange(keys_waiting, false)) return !interrupted();
    char keys[256];
    ssize_t n;
    do n = ::read(input_fd, keys, sizeof keys);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        input_open = false;
        return !interrupted();
    }
    for (ssize_t i = 0; i < n && !interrupted(); ++i)
        if (!handle_key(keys[i])) return false;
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

const std::string& TUIPlayer::choose_screen(bool tracks_just_found) const {
    if (terminal_too_small()) return draw_size_notice();
    // The pass whose scan found the first tracks still shows the notice.
    return tracks.empty() || tracks_just_found ? draw_no_tracks_screen() : draw_player_screen();
}

int TUIPlayer::run() {
    // From the hidden cursor to the closing line, a crash shows it again.
    const CrashRescue rescue(output_fd);
    std::exception_ptr error;
    std::optional<TerminalMode> terminal;
    std::optional<JobControlSignals> job_control;
    // The handled signals are let in only by the frame's one wait.
    const HandledSignalsBlocked signals_wait;
    wait_mask = &signals_wait.wait_mask();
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
        // Keys already waiting act in the first frame; later frames read
        // what the wait before them saw arrive.
        keys_waiting = wait_for_inputs(input_open, std::chrono::nanoseconds(0)).input;
        constexpr auto FRAME_PERIOD = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(FRAME_DELAY));
        while (!interrupted()) {
            const auto start = std::chrono::steady_clock::now();
            follow_job_control(mode);
            if (!read_inputs()) break;
            run_bus_calls();
            run_queued_seek();
            apply_probed_lengths();
            update_state();
            const bool tracks_just_found = look_for_tracks();
            follow_terminal_size();
            const std::string& screen = choose_screen(tracks_just_found);
            publish_bus_changes();
            write_frame(screen);
            start_length_probe();  // after the first frame, which shows the estimates
            reap_ended_children();
            rest_until(start + FRAME_PERIOD);  // an overrun is not made up
        }
    } catch (...) {
        error = std::current_exception();
    }

    job_control.reset();
    if (terminal) terminal->restore();
    disconnect_bus();
    end_analysis_decoder();
    shutdown_audio();
    wait_for_ended_children();
    wait_mask = nullptr;
    write_closing(output_fd, SHOW_CURSOR_AND_RESET);
    write_closing(output_fd, CLOSING_LINE);
    if (error) std::rethrow_exception(error);
    return 0;
}
