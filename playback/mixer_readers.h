#pragma once

// SDL2_mixer's names for the readers the format table asks it for.

#include <SDL_mixer.h>

#include <algorithm>

#include "library/audio_formats.h"

constexpr Mix_MusicType music_type_of(MixerReader reader) {
    switch (reader) {
        case MixerReader::wav: return MUS_WAV;
        case MixerReader::mp3: return MUS_MP3;
        case MixerReader::vorbis: return MUS_OGG;
        case MixerReader::flac: return MUS_FLAC;
        case MixerReader::opus: return MUS_OPUS;
        case MixerReader::none: break;
    }
    return MUS_NONE;
}

// What Mix_Init loads for a reader; the WAV reader is built in.
constexpr int init_flag_of(MixerReader reader) {
    switch (reader) {
        case MixerReader::mp3: return MIX_INIT_MP3;
        case MixerReader::vorbis: return MIX_INIT_OGG;
        case MixerReader::flac: return MIX_INIT_FLAC;
        case MixerReader::opus: return MIX_INIT_OPUS;
        case MixerReader::wav:
        case MixerReader::none: break;
    }
    return 0;
}

// Every reader the table asks the mixer for.
constexpr int mixer_init_flags() {
    int flags = 0;
    for (const AudioFormat& format : AUDIO_FORMATS) flags |= init_flag_of(format.reader);
    return flags;
}

// Music of a type that one of the table's readers gives; the mixer seeks
// within those, where a tracker module would take a position as a pattern.
constexpr bool read_by_table_reader(Mix_MusicType type) {
    return type != MUS_NONE && std::any_of(AUDIO_FORMATS.begin(), AUDIO_FORMATS.end(), [type](const AudioFormat& f) {
               return music_type_of(f.reader) == type;
           });
}
