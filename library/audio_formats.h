#pragma once

#include <array>
#include <string_view>

struct AudioFormat {
    std::string_view extension;  // lower case, with its dot
    std::string_view mime_type;
    // For the scan's estimate of a length from a size: a typical rate for
    // the format; 0 where the size says too little (the estimate is then a
    // flat three minutes).
    long long bytes_per_second;
};

// Every kind of file the player plays, in the order the bus lists them: the
// scan takes files by these names and the bus names their types (each type
// once). One decoder plays them all.
inline constexpr std::array<AudioFormat, 15> AUDIO_FORMATS = {{
    {".mp3", "audio/mpeg", 20000},
    {".wav", "audio/x-wav", 176400},
    {".ogg", "audio/ogg", 0},
    {".flac", "audio/flac", 100000},
    {".m4a", "audio/mp4", 0},
    {".opus", "audio/x-opus+ogg", 16000},
    {".oga", "audio/ogg", 0},
    {".aif", "audio/x-aiff", 176400},
    {".aiff", "audio/x-aiff", 176400},
    {".aac", "audio/aac", 16000},
    {".wv", "audio/x-wavpack", 88000},
    {".ape", "audio/x-ape", 88000},
    {".wma", "audio/x-ms-wma", 16000},
    {".mka", "audio/x-matroska", 16000},
    {".webm", "audio/webm", 16000},
}};

// The format a file name or path ends in, in any case; null for any other.
const AudioFormat* audio_format_of(std::string_view name);

// Whether `name` ends in `lower_suffix`, ASCII letters in any case.
bool ends_with_folded(std::string_view name, std::string_view lower_suffix);
