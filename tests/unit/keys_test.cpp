// The keys: each command in either case, quit, and everything else ignored.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/player_rig.h"

namespace {

using Calls = std::vector<std::string>;

// What a key press leaves behind: the player's state and the audio calls it made. Snapshots
// compare field by field, so a difference in any one of them counts as the key having acted.
struct Snapshot {
    bool is_playing, track_loaded, is_muted;
    int current_track_idx, volume;
    Calls calls;
    bool operator==(const Snapshot&) const = default;
};

Snapshot after_key(char key) {
    Rig rig;
    rig.p().load_track();
    // Loading the track makes audio calls of its own; dropping them leaves only those the key
    // causes.
    rig.audio->calls.clear();
    const bool more = rig.p().handle_key(key);
    EXPECT_TRUE(more) << key;
    return {rig.p().is_playing, rig.p().track_loaded(), rig.p().is_muted, rig.p().current_track_idx, rig.p().volume,
            rig.audio->calls};
}

TEST(Keys, UpperCaseActsLikeLowerCase) {
    // An ignored key gives the baseline. Without it, a pair of keys that both did nothing would
    // pass as equal.
    const Snapshot untouched = after_key('x');
    for (auto [lower, upper] : {std::pair{'n', 'N'}, {'p', 'P'}, {'m', 'M'}, {'w', 'W'}, {'s', 'S'}}) {
        const Snapshot a = after_key(lower);
        EXPECT_FALSE(a == untouched) << lower << " should have acted";
        EXPECT_TRUE(a == after_key(upper)) << upper;
    }
}

TEST(Keys, QuitEndsInEitherCaseAndOtherKeysAreIgnored) {
    Rig rig;
    EXPECT_FALSE(rig.p().handle_key('q'));
    EXPECT_FALSE(rig.p().handle_key('Q'));
    for (char key : {'x', 'A', '\x1b', '[', '\n', '1', '\0', static_cast<char>(0xC3)}) {
        EXPECT_TRUE(rig.p().handle_key(key)) << static_cast<int>(key);
    }
    EXPECT_TRUE(rig.audio->calls.empty());
    EXPECT_EQ(rig.p().volume, 70);
    EXPECT_FALSE(rig.p().is_muted);
    EXPECT_EQ(rig.p().current_track_idx, 0);
}

// An arrow key arrives as ESC [ A; a sequence with a command letter acts as that key.
TEST(Keys, EscapeSequenceCharactersAreMatchedOneByOne) {
    Rig rig;
    bool more = true;
    // The key is handled before more is looked at, so each character is delivered. Only the S
    // acts, taking the volume from 70 to 65.
    for (char key : std::string("\x1b[1;5S")) more = rig.p().handle_key(key) && more;
    EXPECT_TRUE(more);
    EXPECT_EQ(rig.p().volume, 65);
    bool quit_seen = false;
    // Here too the call comes first, so characters after a quit would still be handled.
    for (char key : std::string("\x1bOQ")) quit_seen = !rig.p().handle_key(key) || quit_seen;
    EXPECT_TRUE(quit_seen);
}

}  // namespace
