#include <exception>
#include <memory>

#include "app/command_line.h"
#include "app/player.h"
#include "app/signals.h"
#include "app/stderr_silencer.h"
#include "playback/sdl_audio.h"

int main(int argc, char** argv) {
    if (const auto request = command_line_request(argc, argv)) return answer(*request, ORVANE_VERSION);
    StderrSilencer silencer;
    const AlternateSignalStack signal_stack;
    install_fatal_signal_handler();
    install_interrupt_handler();
    try {
        PlayerOptions options;
        options.caps = Capabilities{.UNIX_MODE = true, .AUDIO_AVAILABLE = true, .ANALYSIS_AVAILABLE = true};
        options.audio = std::make_unique<SdlAudioLayer>();
        TUIPlayer player(std::move(options));
        return player.run();
    } catch (const std::exception& e) {
        silencer.report(e.what());
        return 1;
    }
}
