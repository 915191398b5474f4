/*
 * Ranks a name by splitting it at its last dot and finding the two halves in ordered tables.
 */
#include "library/cover_art.h"

#include <array>
#include <cstddef>

#include "library/audio_formats.h"

namespace {
// Table order is the preference: moving an entry changes the ranks.
constexpr std::array<std::string_view, 5> COVER_STEMS = {"cover", "folder", "front", "album", "albumart"};
constexpr std::array<std::string_view, 3> COVER_EXTENSIONS = {".jpg", ".jpeg", ".png"};

// The size check turns a suffix match into equality; without it "discover" would pass as "cover".
bool equal_folded(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && ends_with_folded(text, lower);
}
}  // namespace

std::optional<int> cover_rank(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view stem = file_name.substr(0, dot);
    const std::string_view extension = file_name.substr(dot);
    for (std::size_t s = 0; s < COVER_STEMS.size(); ++s) {
        if (!equal_folded(stem, COVER_STEMS[s])) continue;
        // The stem outweighs the extension: "Folder.PNG" gives 1 * 3 + 2 = 5, after every "cover"
        // (0 to 2).
        for (std::size_t e = 0; e < COVER_EXTENSIONS.size(); ++e)
            if (equal_folded(extension, COVER_EXTENSIONS[e]))
                return static_cast<int>(s * COVER_EXTENSIONS.size() + e);
        return std::nullopt;
    }
    return std::nullopt;
}
