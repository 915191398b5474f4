/*
 * Builds the analysis decoder's argument list, one element per argument, from a formatted path and
 * start position.
 */
#include "system/ffmpeg_command.h"

#include <algorithm>
#include <cstdio>

std::string ffmpeg_input(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    return "file:" + path;
}

std::string ffmpeg_seconds(double seconds) {
    char text[32];
    // The clamp bounds the length: 1e9 prints as 17 characters, well within text.
    std::snprintf(text, sizeof text, "%.6f", std::clamp(seconds, 0.0, 1e9));
    return text;
}

std::vector<std::string> analysis_decoder_arguments(const std::string& path, double from_seconds) {
    std::vector<std::string> args = {"ffmpeg", "-y"};
    if (from_seconds > 0) args.insert(args.end(), {"-ss", ffmpeg_seconds(from_seconds)});
    // Placed after -i, these options describe the output, not the input.
    args.insert(args.end(), {"-i", ffmpeg_input(path), "-f", "s16le", "-ac", "1", "-ar", "44100", "-"});
    return args;
}
