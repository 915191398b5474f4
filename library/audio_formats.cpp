#include "library/audio_formats.h"

#include <algorithm>
#include <cstddef>

namespace {
// What audio_format_of relies on: a dot, then lower-case letters and digits.
constexpr bool plain_extension(std::string_view e) {
    return e.size() > 1 && e[0] == '.' &&
           std::all_of(e.begin() + 1, e.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}
static_assert(std::all_of(AUDIO_FORMATS.begin(), AUDIO_FORMATS.end(),
                          [](const AudioFormat& f) { return plain_extension(f.extension); }));
}  // namespace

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
    // Each extension holds one dot, its first character: only the name's
    // final extension can match, and only a row of its length, so a scan
    // costs the same however long the table grows.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return nullptr;
    const std::string_view extension = name.substr(dot);
    for (const AudioFormat& format : AUDIO_FORMATS)
        if (format.extension.size() == extension.size() && ends_with_folded(extension, format.extension))
            return &format;
    return nullptr;
}
