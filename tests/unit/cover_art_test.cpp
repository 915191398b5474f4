/*
 * Checks which file names count as cover pictures and how they rank, whatever their letter case.
 */
#include <gtest/gtest.h>

#include <optional>

#include "library/cover_art.h"

namespace {

TEST(CoverArt, NamesRankInTheirOrderInAnyCase) {
    struct Case {
        const char* name;
        // Ranks go up by three per stem and one per extension: Front.PNG is 2 * 3 + 2 = 8.
        std::optional<int> rank;
    } const cases[] = {
        {"cover.jpg", 0},    {"Cover.JPG", 0},       {"COVER.jpeg", 1},  {"cover.png", 2},
        {"folder.jpg", 3},   {"Front.PNG", 8},       {"album.jpeg", 10}, {"AlbumArt.png", 14},
        {"cover.gif", {}},   {"cover", {}},          {"my cover.jpg", {}}, {"cover.jpg.mp3", {}},
        {"albumart.jpg.png", {}}, {".jpg", {}},      {"covers.jpg", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(cover_rank(c.name), c.rank) << c.name;
}

}  // namespace
