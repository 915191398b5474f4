#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playback/audio_device.h"
#include "playback/audio_layer.h"
#include "playback/fallback_stream.h"
#include "playback/read_ahead.h"

struct _Mix_Music;

// The audio layer over SDL2_mixer's music API. A file in a format SDL2_mixer
// has no reader for (the table's fallback formats, MP4 whatever its name, and
// what it refuses of the formats it reads only in part) is decoded by ffmpeg
// instead and fed to the mixer's music hook, so it behaves as the one music
// stream all the same. No call waits for that decoder:
// poll() tells, frame by frame, whether it has come up.
//
// While nothing sounds the device is parked (see AudioDevice::park); every
// call that changes the stream lets it run first, so the audio thread never
// waits for a load. Parked for a few seconds, it is let go, so the sound
// server can suspend its sink; a play, a resume, a seek or a load asks for it
// again.
//
// While no device is open (none yet, the last one went away, or it was let
// go) the content is kept as a path and a position, and every call is kept
// for when a device is back: the file is then loaded again and goes on from
// there.
//
// What a frame asks (position, busy, poll) is answered from what the mixer's
// post-mix hook recorded, never through the mixer's lock.
//
// The mixer reads each track through a read-ahead (see ReadAhead), so the
// callback copies from memory; while too little is there, the music is held
// paused with its clock. While the read-ahead reads what the mixer opens a
// file by, and while the mixer opens it (on a thread of its own, since its
// reader may read past what is in memory), calls are kept as while no
// device is open. So they are while the music moves to a new position (a
// seek, or a start from one): the library reads the file to find the place,
// which may be where nothing was read ahead, so that move too is made on a
// thread of its own while the sound waits.
class SdlAudioLayer final : public AudioLayer {
public:
    SdlAudioLayer();
    ~SdlAudioLayer() override;
    SdlAudioLayer(const SdlAudioLayer&) = delete;
    SdlAudioLayer& operator=(const SdlAudioLayer&) = delete;

    void open(const PcmFormat& format) override;
    LoadState load(const std::string& path) override;
    void play() override;
    void pause() override;
    void resume() override;
    void halt() override;
    void set_volume(double fraction) override;
    bool busy() override;
    LoadState seek(double seconds) override;
    bool can_seek() const noexcept override;
    std::optional<double> duration() const noexcept override { return duration_; }
    std::optional<double> position() const noexcept override;
    LoadState poll() override;
    void before_stop() override;
    void after_continue() override;
    void close() override;

private:
    struct MusicDeleter {
        void operator()(_Mix_Music* music) const;
    };
    struct Move;
    struct Opening;
    // What the content does once a device is back.
    struct Kept {
        bool started = false;  // played and not halted: busy
        bool paused = false;
        double position = 0.0;
        bool sounded = false;  // its sound had come up
    };
    Kept& kept();
    // No device, the file still opening, or the music moving: calls are kept for later.
    bool calls_kept() const;
    LoadState load_now(double from_seconds);  // with the device there
    void start_sound();
    LoadState come_back();
    LoadState kept_state() const;  // what poll() says while no device is ready
    void keep_content();  // before the device goes: every stream on it goes first
    void go_away();
    void let_device_go();
    void start_epoch(double origin);
    void lose_content();  // the content can't be played after all
    void unhook_stream();
    void drop_stream();
    // Lets go of the mixer's track, its read-ahead and every note of where it was.
    void forget_track();
    bool sounding() const;
    bool start_stream(double from_seconds);
    double heard(std::int64_t at_ns) const;
    double heard_now() const;  // as the frames and the bus are shown it
    void follow_read_ahead();
    // Opens the file in the mixer on a thread of its own, from a reader of
    // the read-ahead, waiting for it while the reads answer at once; nothing
    // without a reader.
    void begin_open();
    // Lets go of the open under way, if any, and frees those let go of before that are done.
    void drop_open();
    // Moves the started music to `seconds` on the mover's thread; done at
    // once where that takes no time, else in a later poll().
    void begin_move(double seconds);
    bool move_done() const;
    LoadState end_move();

    AudioDevice device_;
    std::optional<Kept> kept_;  // while no device is ready
    mutable double shown_ = -HUGE_VAL;  // the last heard_now(), within timeline epoch shown_epoch_
    mutable std::uint32_t shown_epoch_ = 0;
    bool resting_ = false;      // kept because the device was let go, not lost
    std::string path_;           // the loaded file, whichever plays it; empty when nothing is
    bool paused_ = false;        // as the last play, pause or resume left it
    bool music_started_ = false;  // the music was played since its load or halt
    std::unique_ptr<ReadAhead> read_ahead_;  // what music_ reads, declared first so it goes after it
    std::unique_ptr<_Mix_Music, MusicDeleter> music_;
    bool disk_hold_ = false;  // music_ paused until the read-ahead has refilled
    bool opening_ = false;    // the read-ahead or the mixer is reading what the mixer opens the file by
    std::unique_ptr<Opening> open_job_;                   // the mixer's open of path_, while under way
    std::vector<std::unique_ptr<Opening>> dropped_opens_;  // of files let go of, until done
    std::unique_ptr<Move> moving_;  // while music_ moves; the mixer is the mover's meanwhile
    std::string stream_path_;
    std::unique_ptr<FallbackStream> stream_;
    bool stream_hooked_ = false;
    bool stream_failed_ = false;  // its decoder gave no sound; reported until the next load
    bool music_seekable_ = false;  // the library can move within this music
    double start_at_ = 0.0;        // where the next play starts: a seek made before it
    int volume_ = 128;
    std::optional<double> duration_;
};
