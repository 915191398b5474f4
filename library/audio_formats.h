#pragma once

#include <array>
#include <string_view>

// Which decoder plays a format: SDL2_mixer's own, or ffmpeg through the
// fallback stream.
enum class FormatPlayer { mixer, fallback };

struct AudioFormat {
    std::string_view extension;  // lower case, with its dot
    std::string_view mime_type;
    FormatPlayer player;
    // For the scan's estimate of a length from a size; 0 where the size
    // says too little (the estimate is then a flat three minutes).
    long long bytes_per_second;
};

// Every kind of file the player plays, in the order the bus lists them: the
// scan takes files by these names, the audio layer knows which decoder
// plays each, and the bus names their types.
inline constexpr std::array<AudioFormat, 5> AUDIO_FORMATS = {{
    {".mp3", "audio/mpeg", FormatPlayer::mixer, 20000},
    {".wav", "audio/x-wav", FormatPlayer::mixer, 176400},
    {".ogg", "audio/ogg", FormatPlayer::mixer, 0},
    {".flac", "audio/flac", FormatPlayer::mixer, 100000},
    {".m4a", "audio/mp4", FormatPlayer::fallback, 0},
}};

// The format a file name or path ends in, in any case; null for any other.
const AudioFormat* audio_format_of(std::string_view name);

// Whether `name` ends in `lower_suffix`, ASCII letters in any case.
bool ends_with_folded(std::string_view name, std::string_view lower_suffix);
