#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "visuals/sample_buffer.h"

// The decoder's argument vector for one track: raw mono s16le at 44100 Hz on
// standard output. The path is one argument, never quoted or split.
std::vector<std::string> decoder_arguments(const std::string& path);

// Runs `ffmpeg` (found on PATH, no shell) over the whole track and returns its
// samples as floats in [-1, 1), or nothing when it could not be started, wrote
// no sample or reading failed. Setting `stop` (the SIGINT flag) ends the
// decoder early; the child is always reaped before this returns.
std::optional<SampleBuffer> decode_track_samples(const std::string& path, const std::atomic<bool>& stop);
