#pragma once

#include <array>
#include <string_view>

// Which decoder plays a format.
enum class FormatPlayer {
    // SDL2_mixer's own reader; a file of this name it refuses is damaged.
    mixer,
    // SDL2_mixer's reader for what it can read (Opus and Vorbis in Ogg),
    // ffmpeg for the rest: an Ogg holding FLAC, or a mixer built without
    // the Opus reader.
    mixer_then_fallback,
    // ffmpeg through the fallback stream, without asking the mixer, which
    // would read the whole file into memory to find it is no tracker module.
    // AIFF too: the mixer reads it, but seeks in it only to whole seconds.
    fallback,
};

// Which of SDL2_mixer's readers a format's name is for, where the mixer is
// asked: the mixer is started with these, and seeks within what they read.
enum class MixerReader { none, wav, mp3, vorbis, flac, opus };

struct AudioFormat {
    std::string_view extension;  // lower case, with its dot
    std::string_view mime_type;
    FormatPlayer player;
    MixerReader reader;  // none exactly where the player is the fallback
    // For the scan's estimate of a length from a size: a typical rate for
    // the format; 0 where the size says too little (the estimate is then a
    // flat three minutes).
    long long bytes_per_second;
};

// Every kind of file the player plays, in the order the bus lists them: the
// scan takes files by these names, the audio layer knows which decoder
// plays each, and the bus names their types (each type once).
inline constexpr std::array<AudioFormat, 15> AUDIO_FORMATS = {{
    {".mp3", "audio/mpeg", FormatPlayer::mixer, MixerReader::mp3, 20000},
    {".wav", "audio/x-wav", FormatPlayer::mixer, MixerReader::wav, 176400},
    {".ogg", "audio/ogg", FormatPlayer::mixer, MixerReader::vorbis, 0},
    {".flac", "audio/flac", FormatPlayer::mixer, MixerReader::flac, 100000},
    {".m4a", "audio/mp4", FormatPlayer::fallback, MixerReader::none, 0},
    {".opus", "audio/x-opus+ogg", FormatPlayer::mixer_then_fallback, MixerReader::opus, 16000},
    {".oga", "audio/ogg", FormatPlayer::mixer_then_fallback, MixerReader::vorbis, 0},
    {".aif", "audio/x-aiff", FormatPlayer::fallback, MixerReader::none, 176400},
    {".aiff", "audio/x-aiff", FormatPlayer::fallback, MixerReader::none, 176400},
    {".aac", "audio/aac", FormatPlayer::fallback, MixerReader::none, 16000},
    {".wv", "audio/x-wavpack", FormatPlayer::fallback, MixerReader::none, 88000},
    {".ape", "audio/x-ape", FormatPlayer::fallback, MixerReader::none, 88000},
    {".wma", "audio/x-ms-wma", FormatPlayer::fallback, MixerReader::none, 16000},
    {".mka", "audio/x-matroska", FormatPlayer::fallback, MixerReader::none, 16000},
    {".webm", "audio/webm", FormatPlayer::fallback, MixerReader::none, 16000},
}};

// The format a file name or path ends in, in any case; null for any other.
const AudioFormat* audio_format_of(std::string_view name);

// Whether `name` ends in `lower_suffix`, ASCII letters in any case.
bool ends_with_folded(std::string_view name, std::string_view lower_suffix);
