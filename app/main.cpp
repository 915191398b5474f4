/*
 * Answers a help or version request, or else sets up the process and runs the player until it
 * ends. The handlers are installed before the waits for the foreground, and the player is built
 * only after both.
 */
#include <unistd.h>

#include <exception>
#include <memory>
#include <string_view>

#include "app/command_line.h"
#include "app/player.h"
#include "playback/sdl_audio.h"
#include "system/crash_rescue.h"
#include "system/interrupts.h"
#include "system/stderr_silencer.h"
#include "system/terminal.h"

namespace {
constexpr std::string_view NO_TERMINAL =
    "orvane: needs a terminal (standard input and output are not terminals)\n";
}  // namespace

int main(int argc, char** argv) {
    if (const auto request = command_line_request(argc, argv)) return answer(*request, ORVANE_VERSION);
    // From cron or a script there is nobody to see a frame or press q.
    if (!::isatty(STDIN_FILENO) && !::isatty(STDOUT_FILENO)) {
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, NO_TERMINAL.data(), NO_TERMINAL.size());
        return 1;
    }
    // Declared outside the try block so that the catch can still report through it.
    StderrSilencer silencer;
    const AlternateSignalStack signal_stack;
    install_fatal_signal_handler();
    install_interrupt_handler();
    // Started with `&`, nothing happens until `fg`: not even the music folder.
    wait_for_foreground(STDIN_FILENO);
    wait_for_foreground(STDOUT_FILENO);
    if (interrupted()) die_of_interrupt();
    try {
        PlayerOptions options;
        options.caps = Capabilities{.UNIX_MODE = true, .AUDIO_AVAILABLE = true, .ANALYSIS_AVAILABLE = true};
        options.audio = std::make_unique<SdlAudioLayer>();
        TUIPlayer player(std::move(options));
        // run restores the terminal before it rethrows, and the player is destroyed before the
        // catch prints the message.
        return player.run();
    } catch (const std::exception& e) {
        silencer.report(e.what());
        return 1;
    }
}
