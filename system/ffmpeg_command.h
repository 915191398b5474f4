#pragma once

#include <string>
#include <vector>

// Every ffmpeg command the player runs is built here, so its input always
// follows one path rule and its start position one format.

// A path as ffmpeg's -i takes it. One beginning with '/' is passed as it is:
// ffmpeg reads no option or protocol into it. Any other goes behind "file:",
// so that "-x" is no option and "http:x" no protocol.
std::string ffmpeg_input(const std::string& path);

// A position in seconds as ffmpeg's -ss takes it: decimal, to the microsecond.
std::string ffmpeg_seconds(double seconds);

// The analysis decoder: raw mono s16le at 44100 Hz on standard output. From a
// position above 0, ffmpeg seeks there before it decodes (-ss before -i).
std::vector<std::string> analysis_decoder_arguments(const std::string& path, double from_seconds = 0.0);
