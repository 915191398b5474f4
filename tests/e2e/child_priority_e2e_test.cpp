// Playback first under load: of the two decoders the real player runs for
// an .m4a, the one that feeds the sound (a thread of the player's) runs at
// the player's own priority and the analysis one (an ffmpeg of its own),
// which only feeds the visuals, ten steps nicer. Read from the running
// threads and processes, as the scheduler sees them.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/disk_audio_session.h"
#include "support/encoded_audio.h"
#include "support/processes.h"

namespace {

struct Decoders {
    std::optional<int> sound;     // the track decoder thread's niceness
    std::optional<int> analysis;  // the analysis decoder's
};

// The player's track decoder thread, by its name, and its ffmpeg child that
// asks for mono, the analysis.
Decoders decoders_of(pid_t player) {
    Decoders d;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(player) + "/task", ec)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == "orvane-decode") d.sound = process_nice(static_cast<pid_t>(std::stol(task.path().filename())));
    }
    for (const auto& [pid, args] : children_of(player))
        if (args.rfind("ffmpeg ", 0) == 0 && args.find(" -ac 1 ") != std::string::npos) d.analysis = process_nice(pid);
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
