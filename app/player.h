#pragma once

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bus_calls.h"
#include "app/mpris_rules.h"
#include "library/folder_watch.h"
#include "library/length_prober.h"
#include "library/tag_reader.h"
#include "playback/audio_layer.h"
#include "system/bus_connection.h"
#include "visuals/analysis_decoder.h"
#include "visuals/fft_bands.h"
#include "visuals/sample_buffer.h"

// One playlist entry. `path` is byte-exact for the audio layer and the decoder;
// title and artist are shown only through the display filter in system/display_text.h.
// Its length comes from three facts, each kept as it was found; track_length
// tells which one holds.
struct Track {
    std::string title;
    std::string path;
    std::string artist;
    int duration = 0;  // whole seconds, the scan's estimate from the size
    std::optional<double> probed_length{};    // seconds, read from the file by the background probe
    std::optional<double> reported_length{};  // seconds, as the audio layer gave it at the last load
    std::string cover{};  // the cover image beside it, found by the scan; empty when there is none
};

// A track's duration from a length in seconds: to the nearest second, at
// least one.
inline int whole_seconds(double length) { return std::max(1, static_cast<int>(std::lround(length))); }

// The length shown, run to and sought within, in whole seconds. A probed
// length is exact where the layer's may be a guess (a VBR mp3 without a
// header frame), so it stands; the size estimate is the last resort.
inline int track_length(const Track& track) {
    for (const std::optional<double>& length : {track.probed_length, track.reported_length})
        if (length && *length > 0 && *length < 1e9) return whole_seconds(*length);
    return track.duration;
}

inline constexpr int FPS = 30;
inline constexpr double FRAME_DELAY = 1.0 / FPS;
inline constexpr int NUM_BARS = 33;  // spectrum bars, and waveline columns

// Room reserved up front for one screen. The largest dashboard, every cell
// lit and every name in four-byte characters, takes about 20 kB; a frame
// that fits never grows its buffer, so drawing allocates nothing.
inline constexpr std::size_t FRAME_BUFFER_BYTES = 24 * 1024;

// The dashboard is 121 columns by 25 lines, and its last line feed needs a
// 26th row; a smaller terminal gets a notice instead.
inline constexpr int MIN_TERMINAL_COLUMNS = 121;
inline constexpr int MIN_TERMINAL_ROWS = 26;

class TerminalMode;

// Decided once in main (or by a test) before the player exists.
struct Capabilities {
    bool UNIX_MODE = true;
    bool AUDIO_AVAILABLE = true;
    bool ANALYSIS_AVAILABLE = true;
};

// Seconds on a clock; tests inject their own. The frames, the FPS readout
// and a track clock that the audio layer can't tell run on the monotonic
// one, which no clock change moves; the wall clock only sets the idle
// wave's phase.
using Clock = std::function<double()>;
double monotonic_seconds();
double wall_clock_seconds();

struct PlayerOptions {
    Capabilities caps;
    std::unique_ptr<AudioLayer> audio;  // may be null when AUDIO_AVAILABLE is false
    Clock clock = monotonic_seconds;
    Clock wall_clock = wall_clock_seconds;
    bool start_up = true;  // tests that set the state by hand skip the start-up sequence
    int input_fd = 0;
    int output_fd = 1;
    // Folders the empty-library watch may take on before it gives way to a
    // rescan every frame; tests set it low to force that.
    std::size_t folder_watch_limit = SIZE_MAX;
};

class TUIPlayer {
public:
    explicit TUIPlayer(PlayerOptions options);
    TUIPlayer(const TUIPlayer&) = delete;
    TUIPlayer& operator=(const TUIPlayer&) = delete;

    // Shell
    void start_up();
    void check_startup_interrupt();  // during start-up an interrupt ends the process here
    int run();
    // One pass of run's loop calls, in this order: follow_job_control,
    // read_inputs, run_bus_calls, run_queued_seek, apply_probed_lengths, update_state,
    // look_for_tracks, follow_terminal_size, choose_screen,
    // publish_bus_changes, write_frame, start_length_probe,
    // reap_ended_children (the process module's) and rest_until.
    void follow_job_control(TerminalMode* mode);
    bool read_inputs();  // the bus, then the keys; false when the loop ends
    bool look_for_tracks();  // while the playlist is empty: true in the pass that found the first tracks
    void follow_terminal_size();  // after a SIGWINCH
    const std::string& choose_screen(bool tracks_just_found) const;  // draws, and only draws
    void write_frame(const std::string& screen);
    void rest_until(std::chrono::steady_clock::time_point frame_end);  // the frame's one wait, answering the bus
    // Their parts.
    struct Waiting {
        bool input = false;
        bool bus = false;
        bool signalled = false;
    };
    // One wait on the keys and the bus, of at most `timeout`; a signal ends it.
    Waiting wait_for_inputs(bool keys_open, std::chrono::nanoseconds timeout) const;
    bool handle_key(char key);  // false when the key ends the loop
    void check_terminal_size();
    bool terminal_too_small() const;
    void stop_for_job_control(TerminalMode* terminal);
    void continue_after_stop(TerminalMode* terminal);
    double effective_volume() const { return is_muted ? 0.0 : volume / 100.0; }

    // Library
    std::string locate_music_directory();
    void scan_music_directory();
    void start_length_probe();    // once there are tracks: their real lengths, found in the background
    void apply_probed_lengths();  // every frame: the lengths found since the last
    bool music_folder_may_have_changed();  // while the playlist is empty, once a frame

    // Playback
    void init_audio_engine();
    void load_track();
    void next_track();
    void prev_track();
    void step_track(int steps);  // tracks on (negative: back), wrapping, and loads the one reached
    void toggle_play();
    void advance_transport(double dt);  // the tick's part: the track clock and the moves at a track's end
    void follow_sound(double dt);  // the track clock: where the sound is heard
    void settle_load();            // once a frame: a sound that was starting has come up or failed
    // Queues the track after `after` (wrapping) to follow the current one with no gap.
    void queue_next_track(int after);
    void follow_next_track();  // once a frame: the queued track failed, or is now heard
    void sound_starting(LoadState state);  // a load or a seek went through; the sound is there or coming
    void sound_came_up();
    bool track_loaded() const { return load_state == LoadState::starting || load_state == LoadState::sounding; }
    void skip_unplayable_track();  // in Playing, unloaded: on to the next track
    void set_volume(int value);
    void toggle_mute();
    void stop_track();  // halts and reloads the current track, paused at its start, stopped
    void seek_to(double seconds);  // the current track's sound, clock and analysis move there
    // A seek asked for from outside, done once in the frame: a burst of them costs one.
    void queue_seek(double seconds) { queued_seek = seconds; }
    void run_queued_seek();
    bool can_seek() const;  // the current track is loaded and its content can be moved within
    void shutdown_audio();

    // Session bus
    void connect_bus();   // quietly stays off the bus when it can't join
    bool poll_bus(bool waiting);  // handles what waits; false once a client asked to quit
    void run_bus_calls();  // what the calls since the last frame asked for, in their order
    void publish_bus_changes();
    void disconnect_bus();
    void note_bus_output();  // whether the next poll must wait for room to write
    void follow_track_tags();  // once a frame on the bus: the current track's own tags asked for, and taken

    // Visuals
    void update_state();
    void decay_visuals();
    void simulate_waves(double t);
    void setup_fft_frequency_bands();
    void analyze_audio_frame(double effective_vol);
    // The current track's analysis decoder, from a position on; the samples
    // held stay until its first ones replace them.
    void start_analysis_decoder(double from_seconds);
    void pump_analysis_decoder();  // reads what the window needs, never blocking
    void end_analysis_decoder();   // kills its group now; the process module reaps it
    void drop_analysis();          // that, and the samples and the badge go too

    // Rendering reads the state and writes only the frame buffers, which
    // the screens return
    std::string format_row(std::string_view left_text, std::string_view right_text) const;
    const std::string& draw_no_tracks_screen() const;
    const std::string& draw_player_screen() const;
    const std::string& draw_size_notice() const;

    // Capability flags
    const bool UNIX_MODE;
    const bool AUDIO_AVAILABLE;
    const bool ANALYSIS_AVAILABLE;

    // State: plain fields, which the members read and write directly
    int num_bars = NUM_BARS;
    std::vector<double> eq_heights;
    std::vector<double> wave_history;
    std::vector<Track> tracks;
    int current_track_idx = 0;
    bool is_playing = false;
    bool is_stopped = false;  // paused at the start by a stop, until the next play, load or seek
    int volume = 70;
    bool is_muted = false;
    double track_elapsed = 0.0;
    LoadState load_state = LoadState::none;  // of the current track; track_loaded() while starting or sounding
    std::optional<double> queued_seek;  // where the next run_queued_seek goes
    bool clock_jumped = false;  // the track clock moved other than by playing, since the bus was told
    int travel = 1;  // the way the last move went: +1 for N and the advance, -1 for P
    std::optional<int> queued_track;  // what the audio layer primes to follow the current track
    bool play_awaits_sound = false;  // Space played a track whose sound has not come up yet
    std::optional<int> skip_round_start;  // where a run of unplayable tracks while playing began
    int skip_round_tried = 0;             // tracks of that run that failed
    double last_update_time = 0.0;
    int frame_count = 0;
    int current_fps = FPS;
    double fps_timer = 0.0;
    std::optional<SampleBuffer> pcm_data;  // the window of samples around the playhead
    bool real_fft_enabled = false;  // the badge; set from pcm_data alone, by follow_samples
    BarBins bar_bins;
    std::string music_dir;
    int terminal_cols = 0;  // as last read from the output; 0 when unknown
    int terminal_rows = 0;
    bool clear_before_frame = false;
    bool input_open = false;  // standard input is read until it reaches its end
    bool keys_waiting = false;  // the last wait saw keys arrive
    const sigset_t* wait_mask = nullptr;  // what the frame's wait lets in; null outside run

    // Resources and collaborators
    std::unique_ptr<AudioLayer> audio;
    Clock clock;       // monotonic
    Clock wall_clock;  // the idle wave's phase only
    std::unique_ptr<SpectrumAnalyzer> analyzer;  // present when the band layout exists
    std::optional<AnalysisDecoder> analysis_decoder;  // the current track's, while it has more to give
    std::optional<LengthProber> length_prober;  // started after the first frame with tracks
    std::optional<FolderWatch> folder_watch;      // while the playlist is empty
    const std::size_t folder_watch_limit;
    int input_fd;
    int output_fd;
    BusConnection bus;  // empty without a session bus, or once it went away
    BusSnapshot bus_sent;
    bool bus_backlog = false;         // messages may wait that the descriptor no longer shows
    bool bus_output_pending = false;  // sd-bus holds writes the socket had no room for
    BusCalls bus_calls;  // answered, for the next frame to do
    std::optional<int> queued_volume;  // the last Volume written since the last frame
    bool bus_quit_requested = false;
    bool bus_rejected = false;  // the daemon gave us no name
    std::exception_ptr bus_error;  // thrown inside a bus callback, rethrown outside sd-bus
    std::optional<TagReader> tag_reader;  // while on the bus
    std::optional<TrackTags> track_tags;  // the current track's own, once read
    int tags_asked_for = -1;              // the track whose tags were last asked for

    // Reused across frames so that drawing allocates nothing once warm; the
    // drawing's scratch, so a const draw may write it
    std::array<std::string, NUM_BARS> column_colors;
    mutable std::string frame;
    std::string output;
    mutable std::string left_row;
    mutable std::string right_row;

private:
    // How a group of audio calls went: there was no layer to call, every call
    // went through, or one failed and the rest of the group was skipped.
    enum class AudioCalls { no_layer, done, failed };
    template <typename F>
    AudioCalls try_audio(F&& calls) {
        if (!AUDIO_AVAILABLE || !audio) return AudioCalls::no_layer;
        try {
            calls(*audio);
            return AudioCalls::done;
        } catch (const AudioError&) {
            return AudioCalls::failed;
        }
    }
    void append_spectrum_row(std::string& out, int r) const;
    void append_waveline_row(std::string& out, int r) const;
    void append_playlist_row(std::string& out, int r) const;
    void append_metadata_row(std::string& out, int r) const;
    void push_wave_level(double level);
    void follow_samples();  // the analysis is on while there are samples to analyse
};
