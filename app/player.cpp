#include "app/player.h"

#include <chrono>

#include "render/style.h"
#include "system/interrupts.h"

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

TUIPlayer::TUIPlayer(PlayerOptions options)
    : UNIX_MODE(options.caps.UNIX_MODE),
      AUDIO_AVAILABLE(options.caps.AUDIO_AVAILABLE),
      ANALYSIS_AVAILABLE(options.caps.ANALYSIS_AVAILABLE),
      audio(std::move(options.audio)),
      clock(std::move(options.clock)),
      wall_clock(std::move(options.wall_clock)),
      folder_watch_limit(options.folder_watch_limit),
      input_fd(options.input_fd),
      output_fd(options.output_fd) {
    eq_heights.assign(static_cast<std::size_t>(num_bars), 0.0);
    wave_history.assign(static_cast<std::size_t>(num_bars), 0.0);
    last_update_time = clock();
    fps_timer = clock();
    for (int i = 0; i < num_bars; ++i)
        column_colors[static_cast<std::size_t>(i)] = get_gradient_color(i / static_cast<double>(num_bars));
    frame.reserve(FRAME_BUFFER_BYTES);
    output.reserve(FRAME_BUFFER_BYTES + 16);  // the frame behind a clear and a cursor-home
    // A fully lit graphics row is about 900 bytes, a right-hand row far less.
    left_row.reserve(2048);
    right_row.reserve(1024);
    if (options.start_up) start_up();
}

void TUIPlayer::check_startup_interrupt() {
    if (!interrupted()) return;
    // The process ends without running destructors, and the decoder's group
    // would not hear the terminal's interrupt: end it here.
    end_analysis_decoder();
    die_of_interrupt();
}

void TUIPlayer::start_up() {
    music_dir = locate_music_directory();
    check_startup_interrupt();
    init_audio_engine();
    check_startup_interrupt();
    scan_music_directory();
    check_startup_interrupt();
    setup_fft_frequency_bands();
    if (!tracks.empty()) load_track();
    check_startup_interrupt();
}
