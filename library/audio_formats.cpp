#include "library/audio_formats.h"

#include <cstddef>

bool ends_with_folded(std::string_view name, std::string_view lower_suffix) {
    if (name.size() < lower_suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - lower_suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_suffix[i]) return false;
    }
    return true;
}

const AudioFormat* audio_format_of(std::string_view name) {
    for (const AudioFormat& format : AUDIO_FORMATS)
        if (ends_with_folded(name, format.extension)) return &format;
    return nullptr;
}
