#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "system/pcm_format.h"

// A failed call into the audio layer. The transport absorbs these as its
// failure rules say; nothing is shown or logged.
struct AudioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the current track's sound stands. A load or a seek may hand the file
// to a decoder that starts in the background; whether it can play is known
// only once that decoder has produced its first sound or given up.
enum class LoadState {
    none,      // nothing loaded
    starting,  // accepted; its decoder has not produced sound yet
    sounding,  // playable from where the load or the seek put it
    failed,    // it can't be played after all, as if the load had failed; the content is gone
};

// What became of the track queued to follow the loaded one.
enum class NextState {
    none,     // nothing queued
    priming,  // its decoder opens
    ready,    // primed: its first sample will follow the loaded track's last
    failed,   // it can't be played; the queue is empty again
    started,  // its first sample has been heard: it is the loaded content now (told once)
};

// One output device and one music stream played from a file path.
// Every operation throws AudioError on failure.
class AudioLayer {
public:
    virtual ~AudioLayer() = default;
    virtual void open(const PcmFormat& format) = 0;
    // Replaces the stream's content, halting whatever played: sounding, or
    // starting while a decoder comes up in the background.
    virtual LoadState load(const std::string& path) = 0;
    virtual void play() = 0;                          // from the beginning, once
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void halt() = 0;
    virtual void set_volume(double fraction) = 0;  // 0.0 silent .. 1.0 full
    virtual bool busy() = 0;  // started and not halted or finished, paused or not
    // Moves the content to `seconds` from its start, playing or paused as it
    // was; content not started yet starts there when it is played. Returns
    // at once, whatever a decoder still has to do, and says where it stands
    // as load() does.
    virtual LoadState seek(double seconds) = 0;
    // The loaded content can be moved within; until a load, false.
    virtual bool can_seek() const noexcept = 0;
    // The loaded content's length in seconds, where the decoder knows it.
    virtual std::optional<double> duration() const noexcept = 0;
    // Where the content stands in seconds from its start, as heard: where
    // the last load, seek or play put it, plus what the device has played
    // since. While the device is away, where its sound stopped. Nothing
    // where the layer can't tell.
    virtual std::optional<double> position() const noexcept = 0;
    // Called once a frame: moves a background start on without ever waiting
    // for it, and lets an idle device rest. Until it says `sounding`,
    // duration() may not know the length yet. A device that goes away turns
    // the content back to `starting` until one is back and the content
    // sounds again from where it stopped, playing or paused as it was;
    // meanwhile every call is kept for then.
    virtual LoadState poll() = 0;
    // The whole process is about to stop (Ctrl-Z): the output is let go
    // first, as after a while with nothing to hear, so the server can rest
    // its sink meanwhile. Once the process goes on, after_continue() opens
    // it again for content that was playing; paused content waits for its
    // resume, as after an idle release.
    virtual void before_stop() {}
    virtual void after_continue() {}
    // The track to play after the loaded one, primed now so that its first
    // sample follows the loaded track's last with no gap; an empty path
    // empties the queue. A load or a halt empties it too.
    virtual void queue_next(const std::string& path) { (void)path; }
    // Once a frame, after poll(): what became of the queued track.
    virtual NextState poll_next() { return NextState::none; }
    virtual void close() = 0;
};
