// The real player on a private session bus, changing onto tracks whose tags
// carry a 200 MB picture: an .m4a's covr and an Ogg Vorbis comment. Each
// track's title still reaches the desktop, the player's peak memory stays
// near a usual run's, and the frames go on through the change.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/encoded_audio.h"
#include "support/frame_watch.h"
#include "support/picture_files.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t LARGE = 200'000'001 / 3 * 3;

long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// What one change onto a track showed.
struct Change {
    bool titled = false;           // its title came over the bus
    long peak_kib = -1;            // the player's VmHWM a second after
    double longest_interval = -1;  // between frames, from N to then, in seconds
};

// The player over a_short.ogg and then `tracks` in its music folder: play,
// then N onto each in turn, its title awaited over the bus.
std::vector<Change> change_onto(const std::string& short_track, const std::vector<std::pair<std::string, std::string>>& tracks,
                                const std::vector<std::string>& titles) {
    PlayerHome h;
    PrivateSessionBus bus;
    const std::string runtime = h.root / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::copy_file(short_track, h.track("a_short.ogg"));
    for (const auto& [from, name] : tracks) fs::copy_file(from, h.track(name));

    auto env = disk_audio_env(h);
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    env["XDG_RUNTIME_DIR"] = runtime;
    auto s = start_player(env);
    std::vector<Change> changes;
    if (!wait_frame(*s, shows("a_short"), 10) || !wait_for_name({s.get()}, bus, "org.mpris.MediaPlayer2.orvane")) {
        ADD_FAILURE() << "the player did not start";
        return changes;
    }
    s->send(" ");
    EXPECT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3)) << "no play";
    FrameWatch watch(*s);
    watch.run_for(0.5);
    for (const std::string& title : titles) {
        Change change;
        const std::size_t seen = watch.frames().size();
        const auto pressed = SteadyClock::now();
        s->send("n");
        const std::string wanted = "\"xesam:title\" s \"" + title + "\"";
        while (!change.titled && seconds_since(pressed) < 10) {
            const auto m = watch.run_client(bus, {"busctl", "--user", "get-property", "org.mpris.MediaPlayer2.orvane",
                                                  "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", "Metadata"});
            change.titled = m && has(*m, wanted);
            if (!change.titled) watch.run_for(0.05);
        }
        watch.run_for(1.0);
        const auto& frames = watch.frames();
        change.longest_interval = 0;
        for (std::size_t i = std::max<std::size_t>(seen, 1); i < frames.size(); ++i)
            change.longest_interval = std::max(
                change.longest_interval, std::chrono::duration<double>(frames[i].at - frames[i - 1].at).count());
        change.peak_kib = status_kib(s->pid(), "VmHWM");
        changes.push_back(change);
    }
    const int status = quit(*s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return changes;
}

TEST(LargePicture, ChangesOntoTracksWithA200MbPictureKeepMemoryAndFrames) {
    TempDir dir("large-picture");
    const std::string tone = dir / "tone.ogg";
    const std::string m4a = dir / "tone.m4a";
    ASSERT_TRUE(encode_all({{tone, tone_source(20), {"-c:a", "libvorbis"}},
                            {m4a, tone_source(10), {"-c:a", "aac", "-metadata", "title=Covered M4a"}}}));
    const std::string plain_ogg = dir / "plain.ogg";
    const std::string covered_ogg = dir / "covered.ogg";
    const std::string covered_m4a = dir / "covered.m4a";
    const std::vector<Spans> comments = {comment("TITLE=Covered Ogg"), comment("ARTIST=Tests")};
    write_ogg_with_comments(tone, plain_ogg, comments);
    std::vector<Spans> with_picture = comments;
    with_picture.push_back(xiph_picture(LARGE));
    write_ogg_with_comments(tone, covered_ogg, with_picture);
    write_m4a_with_covers(m4a, covered_m4a, {{LARGE}});

    const std::vector<std::string> titles = {"Covered M4a", "Covered Ogg"};
    const auto usual = change_onto(tone, {{m4a, "b.m4a"}, {plain_ogg, "c.ogg"}}, titles);
    const auto large = change_onto(tone, {{covered_m4a, "b.m4a"}, {covered_ogg, "c.ogg"}}, titles);
    ASSERT_EQ(usual.size(), 2u);
    ASSERT_EQ(large.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        std::printf("[ picture  ] onto %s: VmHWM %ld kB (usual %ld kB); longest frame interval %.0f ms (usual %.0f ms)\n",
                    titles[i].c_str(), large[i].peak_kib, usual[i].peak_kib, large[i].longest_interval * 1000,
                    usual[i].longest_interval * 1000);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(usual[i].titled && large[i].titled) << titles[i] << ": the title did not reach the bus";
        EXPECT_LE(large[i].longest_interval, 0.5) << titles[i] << ": a frame waited on the picture";
    }
    // The tag read, the length probe and the track's decoder all leave the
    // picture unread.
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_LT(large[i].peak_kib, usual[i].peak_kib + 32 * 1024) << titles[i] << ": the picture was held in memory";
}

}  // namespace
