// Playback first under load: of the two decoders the real player runs for
// an .m4a, the one that feeds the sound runs at the player's own priority
// and the analysis one, which only feeds the visuals, ten steps nicer. Read
// from the running processes, as the scheduler sees them.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <optional>
#include <string>

#include "support/disk_audio_session.h"
#include "support/encoded_audio.h"
#include "support/processes.h"

namespace {

struct Decoders {
    std::optional<int> sound;     // the fallback's niceness
    std::optional<int> analysis;  // the analysis decoder's
};

// The player's two ffmpeg children, told apart by their arguments: the
// analysis asks for mono, the fallback maps the first audio stream.
Decoders decoders_of(pid_t player) {
    Decoders d;
    for (const auto& [pid, args] : children_of(player)) {
        if (args.rfind("ffmpeg ", 0) != 0) continue;
        if (args.find(" -ac 1 ") != std::string::npos)
            d.analysis = process_nice(pid);
        else if (args.find(" -map 0:a:0 ") != std::string::npos)
            d.sound = process_nice(pid);
    }
    return d;
}

TEST(ChildPriority, TheSoundsDecoderKeepsThePlayersPriorityAndTheAnalysisYields) {
    PlayerHome h;
    ASSERT_TRUE(encode_all({{h.track("tone.m4a"), tone_source(30), {"-c:a", "aac", "-b:a", "128k"}}}));
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, shows("Track  : tone"), 10)) << "no dashboard";
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 5)) << "Space did not start playback";

    Decoders seen;
    const bool both = wait_for(
        *s,
        [&] {
            seen = decoders_of(s->pid());
            return seen.sound && seen.analysis;
        },
        10);
    ASSERT_TRUE(both) << "the decoders were not both running";
    const auto player = process_nice(s->pid());
    ASSERT_TRUE(player);
    EXPECT_EQ(*seen.sound, *player) << "the decoder that feeds the sound";
    EXPECT_EQ(*seen.analysis, std::min(*player + 10, 19)) << "the analysis decoder";
    EXPECT_TRUE(WIFEXITED(quit(*s)));
}

}  // namespace
