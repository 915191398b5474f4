#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system/child_process.h"
#include "system/ffmpeg_command.h"
#include "system/unique_fd.h"
#include "visuals/fft_bands.h"
#include "visuals/sample_buffer.h"

// The window of samples kept around the playhead. The history lets a clock
// that steps back a little still find its samples; the look-ahead is refilled
// once it has half run out, so the decoder is woken a few times a minute
// rather than every frame, and the analysis never waits on a decoder that
// runs faster than the sound.
inline constexpr std::size_t WINDOW_HISTORY = 2 * SAMPLE_RATE;
inline constexpr std::size_t WINDOW_LOOK_AHEAD = 3 * SAMPLE_RATE;
// Enough that sliding the window back happens once every few seconds.
inline constexpr std::size_t WINDOW_RESERVE = 2 * (WINDOW_HISTORY + FFT_SIZE + WINDOW_LOOK_AHEAD) + 32768;

// One track's decoder (`ffmpeg`, found on PATH, no shell) and its output,
// read as the window needs it. Nothing here ever blocks. The read end is
// left unread while the window is full, so the pipe holds the decoder back;
// standard error is drained and thrown away whenever the window asks for more.
//
// The decoder runs in a process group of its own; that group is killed and
// the decoder reaped when its output ends, when it exits (a grandchild that
// still holds the pipe is not waited for), and when the stream is destroyed.
class AnalysisDecoder {
public:
    // Nothing when the program can't be started. Started at a position, its
    // first sample is the one at that absolute position; whatever `samples`
    // holds stays, for the window to use, until that first sample arrives.
    static std::optional<AnalysisDecoder> start(const std::string& path, double from_seconds = 0.0);

    // Reads what the window around absolute sample `playhead` lacks, up to
    // a fixed amount per call, into `samples`, and forgets what lies more
    // than WINDOW_HISTORY behind the playhead. Samples the playhead has
    // already passed are read and thrown away, so a clock that jumped ahead
    // catches up. `samples` is made, with room for the whole window, when
    // the first sample arrives. Throws std::bad_alloc when there is no room.
    void pump(std::optional<SampleBuffer>& samples, std::size_t playhead);

    // No more samples will come.
    bool finished() const { return !out_; }

    // No more samples: kills the decoder's group at once and hands it to the
    // reaper. Also what the stream does itself once the output has ended.
    void end();

private:
    AnalysisDecoder(ChildProcess child, std::size_t first_sample);
    std::size_t delivered(const std::optional<SampleBuffer>& samples) const {
        return samples && delivering_ ? samples->end_index() : first_sample_;
    }

    void read_into(std::optional<SampleBuffer>& samples, std::size_t keep_from, std::size_t want_end,
                   std::size_t budget);
    void feed(SampleBuffer& samples, const unsigned char* bytes, std::size_t n, std::size_t keep_from);
    void drain_stderr();

    ChildProcess child_;
    UniqueFd out_;
    std::unique_ptr<unsigned char[]> staging_;
    unsigned char carry_ = 0;  // the first byte of a sample split across two reads
    bool has_carry_ = false;
    std::size_t first_sample_ = 0;  // absolute position of the decoder's first sample
    bool delivering_ = false;       // `samples` holds this decoder's output
};
