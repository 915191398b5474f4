// The bus's value rules: file URIs, times in microseconds, and where Seek
// and SetPosition go.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/mpris_rules.h"

namespace {

struct UriCase {
    const char* name;
    std::string path;
    std::string uri;
};

// Letters, digits, the slash and the marks - _ . ~ stay as they are, and any other byte becomes %
// and two upper-case hex digits. The work goes byte by byte with no decoding, so é, the bytes C3
// A9, gives %C3%A9, and FF FE, which is no UTF-8 at all, still gives a valid URI. A percent sign
// in the path must itself become %25, or a reader would take it for an escape.
TEST(MprisFileUri, PercentEncodesEveryByteOutsideTheUnreservedSet) {
    const std::vector<UriCase> cases = {
        {"plain path", "/home/u/Musics/a.wav", "file:///home/u/Musics/a.wav"},
        {"unreserved marks stay", "/m/a-b_c.d~e.mp3", "file:///m/a-b_c.d~e.mp3"},
        {"space", "/m/Tone study.wav", "file:///m/Tone%20study.wav"},
        {"percent sign itself", "/m/100% pure.ogg", "file:///m/100%25%20pure.ogg"},
        {"reserved characters", "/m/a#b?c&d=e+f;g,h@i:j'k(l)!*$", "file:///m/a%23b%3Fc%26d%3De%2Bf%3Bg%2Ch%40i%3Aj%27k%28l%29%21%2A%24"},
        {"UTF-8 bytes, upper-case hex", "/m/Caf\xC3\xA9.flac", "file:///m/Caf%C3%A9.flac"},
        {"bytes that are not UTF-8", "/m/\xFF\xFE.mp3", "file:///m/%FF%FE.mp3"},
        {"control characters", "/m/a\x1b[2J\x07\n.wav", "file:///m/a%1B%5B2J%07%0A.wav"},
        {"backslash and quotes", "/m/a\\b\"c`.wav", "file:///m/a%5Cb%22c%60.wav"},
    };
    for (const UriCase& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.name;
}

TEST(BusSeekRules, SeekOffsetsNeverOverflowOrGoBelowZero) {
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    // Positions are in seconds and offsets in microseconds: 10 with an offset of -20'000'000 would
    // be -10, and is held at 0.
    struct Case {
        double from;
        std::int64_t offset_us;
        double to;
    } const cases[] = {
        {10, 5'000'000, 15}, {10, -5'000'000, 5}, {10, -20'000'000, 0}, {0, 0, 0},
        {10, MIN, 0},        {10, 1, 10.000001},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(seek_target(c.from, c.offset_us), c.to) << c.offset_us;
    // The largest offset is about 9.22e12 seconds. The target is not cut to a track's length here,
    // as seek_target is given none.
    EXPECT_GT(seek_target(10, MAX), 9e12) << "past any end, for the seek to move on";

    // Converting a double outside the range of int64 is undefined in C++, so position_us must stop
    // at the ends of the range instead of casting.
    EXPECT_EQ(position_us(15.25), 15'250'000);
    EXPECT_EQ(position_us(-1e30), MIN);
    EXPECT_EQ(position_us(1e30), MAX);
}

TEST(BusSeekRules, SetPositionOnlyForTheCurrentTrackWithinItsLength) {
    const std::string current = "/org/orvane/track/3";
    struct Case {
        const char* name;
        std::string id;
        std::int64_t us;
        std::optional<double> to;
    } const cases[] = {
        {"inside", current, 12'500'000, 12.5},
        {"the start", current, 0, 0.0},
        {"exactly the length", current, 100'000'000, 100.0},
        {"past the length", current, 100'000'001, std::nullopt},
        {"negative", current, -1, std::nullopt},
        {"the smallest int64", current, std::numeric_limits<std::int64_t>::min(), std::nullopt},
        {"the largest int64", current, std::numeric_limits<std::int64_t>::max(), std::nullopt},
        {"a stale track", "/org/orvane/track/2", 5'000'000, std::nullopt},
        {"a longer id with the same start", "/org/orvane/track/30", 5'000'000, std::nullopt},
        {"the interface's no-track id", "/org/mpris/MediaPlayer2/TrackList/NoTrack", 5'000'000, std::nullopt},
    };
    // The length of 100 seconds is itself a valid target, but one microsecond more gives nullopt.
    // A refused request yields no target at all rather than a clamped one, unlike seek_target, and
    // ids must match whole: track/30 is not track/3.
    for (const Case& c : cases) EXPECT_EQ(set_position_target(c.id, current, c.us, 100), c.to) << c.name;
}

}  // namespace
