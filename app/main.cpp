#include <exception>
#include <memory>

#include "app/player.h"
#include "playback/sdl_audio.h"
#include "system/crash_rescue.h"
#include "system/interrupts.h"
#include "system/stderr_silencer.h"

int main() {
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
