#pragma once

#include <optional>
#include <string_view>

// Whether a file name is one of the cover images looked for beside the
// tracks, and how it ranks: "cover", "folder", "front", "album", "albumart",
// in that order, each as .jpg, .jpeg or .png, in any case. A lower rank is
// preferred; nothing when the name is no cover.
std::optional<int> cover_rank(std::string_view file_name);
