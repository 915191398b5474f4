#include <sys/select.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>

#include "app/player.h"
#include "app/signals.h"
#include "app/terminal.h"

namespace {
constexpr std::string_view CLEAR_AND_HIDE_CURSOR = "\x1b[2J\x1b[?25l";
constexpr std::string_view CURSOR_HOME = "\x1b[H";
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
}  // namespace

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

int TUIPlayer::run() {
    write_all(output_fd, CLEAR_AND_HIDE_CURSOR);
    std::optional<TerminalMode> terminal;
    if (UNIX_MODE) terminal.emplace(input_fd);

    std::exception_ptr error;
    try {
        bool input_open = UNIX_MODE;  // false once standard input reaches its end
        bool quit = false;
        char keys[256];
        while (!quit && !interrupted()) {
            const auto start = std::chrono::steady_clock::now();

            while (input_open && !quit && !interrupted() && input_waiting(input_fd)) {
                const ssize_t n = ::read(input_fd, keys, sizeof keys);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    input_open = false;
                    break;
                }
                for (ssize_t i = 0; i < n && !interrupted(); ++i) {
                    if (!handle_key(keys[i])) {
                        quit = true;
                        break;
                    }
                }
            }
            if (quit || interrupted()) break;

            update_state();
            if (interrupted()) break;

            const std::string* screen;
            if (tracks.empty()) {
                scan_music_directory();
                if (!tracks.empty()) load_track();
                if (interrupted()) break;
                screen = &draw_no_tracks_screen();
            } else {
                screen = &draw_player_screen();
            }
            output.clear();
            output += CURSOR_HOME;
            output += *screen;
            write_all(output_fd, output);

            const std::chrono::duration<double> delta = std::chrono::steady_clock::now() - start;
            if (delta.count() < FRAME_DELAY) sleep_for_seconds(FRAME_DELAY - delta.count());
        }
    } catch (...) {
        error = std::current_exception();
    }

    if (terminal) terminal->restore();
    stop_capture();
    shutdown_audio();
    write_all(output_fd, SHOW_CURSOR_AND_RESET);
    write_all(output_fd, CLOSING_LINE);
    if (error) std::rethrow_exception(error);
    return 0;
}
