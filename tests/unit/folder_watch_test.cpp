#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/player.h"
#include "library/folder_watch.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "system/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using Time = FolderWatch::Time;
using std::chrono::milliseconds;
constexpr auto SETTLE = FolderWatch::SETTLE_QUIET;

void touch(const std::string& path) { std::ofstream{path} << "x"; }

// The kernel queues an event as the call that caused it returns, so one
// poll right after is enough; times are passed in, so none of this waits.
class Watch : public ::testing::Test {
protected:
    TempDir dir{"watch"};
    std::string music = dir / "Musics";
    Time t0 = Time{} + std::chrono::hours(1000);

    void SetUp() override { fs::create_directories(music); }
    // Frames 33 ms apart, well inside the safety rescan's second.
    Time frame(int n) const { return t0 + milliseconds(33 * n); }
};

TEST_F(Watch, RescanIsDueOnlyAfterAChange) {
    fs::create_directories(music + "/Photos");
    FolderWatch w(music, SIZE_MAX, t0);
    ASSERT_TRUE(w.active());
    EXPECT_TRUE(w.rescan_due(frame(0))) << "the first frame rescans for what came before the watch";
    for (int n = 1; n <= 100; ++n) ASSERT_FALSE(w.rescan_due(frame(n))) << "nothing changed, frame " << n;
    touch(music + "/Photos/notes.txt");
    EXPECT_FALSE(w.rescan_due(frame(101))) << "due once the folder has settled";
    EXPECT_TRUE(w.rescan_due(frame(101) + SETTLE));
    EXPECT_FALSE(w.rescan_due(frame(101) + SETTLE + milliseconds(1)));
    // The once-a-second look at the folders' times finds the change too and,
    // settled, asks once more; after that it finds nothing.
    EXPECT_FALSE(w.rescan_due(frame(101) + milliseconds(1000)));
    EXPECT_TRUE(w.rescan_due(frame(101) + milliseconds(1000) + SETTLE));
    EXPECT_FALSE(w.rescan_due(frame(101) + milliseconds(2000)));
    EXPECT_FALSE(w.rescan_due(frame(101) + milliseconds(3000)));
}

TEST_F(Watch, EveryWayAFileCanArriveIsSeen) {
    fs::create_directories(music + "/Old/Deep");
    fs::create_directories(dir / "outside/Album");
    touch(dir / "outside/moved.mp3");
    touch(dir / "outside/Album/inside.mp3");
    struct Case {
        const char* name;
        std::function<void()> arrive;
    };
    const Case cases[] = {
        {"file created in the folder", [&] { touch(music + "/a.mp3"); }},
        {"file created two folders down", [&] { touch(music + "/Old/Deep/b.mp3"); }},
        {"file renamed in from outside", [&] { fs::rename(dir / "outside/moved.mp3", music + "/moved.mp3"); }},
        {"file renamed within", [&] { fs::rename(music + "/a.mp3", music + "/Old/a2.mp3"); }},
        {"folder created", [&] { fs::create_directories(music + "/New"); }},
        {"file in the folder created since", [&] { touch(music + "/New/c.mp3"); }},
        {"folder made in that one", [&] { fs::create_directories(music + "/New/Sub"); }},
        {"file in it", [&] { touch(music + "/New/Sub/d.mp3"); }},
        {"folder moved in with its files", [&] { fs::rename(dir / "outside/Album", music + "/Album"); }},
        {"file in the moved-in folder", [&] { touch(music + "/Album/e.mp3"); }},
    };
    FolderWatch w(music, SIZE_MAX, t0);
    ASSERT_TRUE(w.rescan_due(frame(0)));
    Time t = frame(1);
    for (const Case& c : cases) {
        ASSERT_FALSE(w.rescan_due(t)) << "before: " << c.name;
        c.arrive();
        EXPECT_FALSE(w.rescan_due(t += milliseconds(1))) << c.name << ": not settled yet";
        EXPECT_TRUE(w.rescan_due(t += SETTLE)) << c.name;
        t += milliseconds(1);
    }
    EXPECT_TRUE(w.active());
    EXPECT_EQ(inotify_watches(), 6u);  // Musics, Old, Deep, New, Sub and Album, none twice
}

// An album copied in a file at a time is scanned once, whole: the rescan
// waits until nothing below has been created, written or moved for the
// quiet spell, or until the cap while the copying never pauses.
TEST_F(Watch, RescanWaitsUntilTheFolderSettles) {
    UniqueFd big;  // a large file being copied in, a write at a time
    const auto open_big = [&] {
        big.reset(::open((music + "/big.flac").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(big);
    };
    const auto write_big = [&] {
        const std::string chunk(4096, 'x');
        ASSERT_EQ(::write(big.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    };
    struct Step {
        int at_ms;  // after the first stir
        std::function<void()> act;
        bool due;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    std::vector<Step> album;
    for (int i = 0; i < 7; ++i)
        album.push_back({50 * i, [&, i] { touch(music + "/track" + std::to_string(i) + ".mp3"); }, false});
    album.push_back({599, nullptr, false});
    album.push_back({600, nullptr, true});
    std::vector<Step> endless{{0, [&] { open_big(); write_big(); }, false}};
    for (int ms = 200; ms < 5000; ms += 200) endless.push_back({ms, write_big, false});
    endless.push_back({5000, write_big, true});
    endless.push_back({5200, write_big, false});  // what follows the cap settles afresh
    endless.push_back({5300, [&] { big.reset(); }, false});
    endless.push_back({5600, nullptr, true});
    touch(dir / "renamed.mp3");

    const Case cases[] = {
        {"one file, then quiet", {{0, [&] { touch(music + "/one.mp3"); }, false}, {299, nullptr, false},
                                  {300, nullptr, true}, {900, nullptr, false}}},
        {"seven files 50 ms apart", album},
        {"a file renamed in whole", {{0, [&] { fs::rename(dir / "renamed.mp3", music + "/renamed.mp3"); }, false},
                                     {300, nullptr, true}}},
        // The once-a-second look at 1 s finds the file made at 0 and must
        // not prolong the settle the writes began.
        {"a large file written slowly", {{0, [&] { open_big(); write_big(); }, false}, {250, write_big, false},
                                         {500, write_big, false}, {750, write_big, false},
                                         {1000, [&] { big.reset(); }, false}, {1299, nullptr, false},
                                         {1300, nullptr, true}, {2300, nullptr, false}}},
        {"a copy that never pauses", endless},
    };
    for (const Case& c : cases) {
        FolderWatch w(music, SIZE_MAX, t0);
        ASSERT_TRUE(w.rescan_due(t0)) << c.name;
        const Time start = t0 + milliseconds(10);
        for (const Step& step : c.steps) {
            if (step.act) step.act();
            EXPECT_EQ(w.rescan_due(start + milliseconds(step.at_ms)), step.due)
                << c.name << ", at " << step.at_ms << " ms";
        }
    }
}

TEST_F(Watch, MusicFolderThatGoesAndComesBackIsWatchedAgain) {
    FolderWatch w(music, SIZE_MAX, t0);
    ASSERT_TRUE(w.rescan_due(frame(0)));
    fs::rename(music, dir / "away");
    EXPECT_FALSE(w.rescan_due(frame(1)));
    EXPECT_TRUE(w.rescan_due(frame(1) + SETTLE));
    EXPECT_FALSE(w.rescan_due(frame(12)));
    touch(dir / "away/late.mp3");
    EXPECT_FALSE(w.rescan_due(frame(13))) << "the folder moved away is no longer the music folder";
    EXPECT_FALSE(w.rescan_due(frame(13) + SETTLE));

    // Made again, it is filled next: it settles as a copy into it does.
    fs::create_directories(music);
    EXPECT_FALSE(w.rescan_due(frame(24)));
    EXPECT_TRUE(w.rescan_due(frame(24) + SETTLE)) << "the new folder at the path";
    EXPECT_FALSE(w.rescan_due(frame(25) + SETTLE));
    touch(music + "/back.mp3");
    EXPECT_FALSE(w.rescan_due(frame(26) + SETTLE));
    EXPECT_TRUE(w.rescan_due(frame(26) + 2 * SETTLE));
    EXPECT_TRUE(w.active());
}

TEST_F(Watch, MoreFoldersThanTheLimitFallsBackToEveryFrame) {
    // The music folder counts too, so this tree needs four watches: a limit of 3 is too few and 4
    // just enough.
    for (const char* sub : {"/A", "/B", "/C"}) fs::create_directories(music + sub);
    struct Case {
        const char* name;
        std::size_t limit;
        bool active_at_start;
    };
    const Case cases[] = {
        {"no watch at all", 0, false},
        {"fewer than the tree", 3, false},
        {"just enough", 4, true},
    };
    for (const Case& c : cases) {
        FolderWatch w(music, c.limit, t0);
        EXPECT_EQ(w.active(), c.active_at_start) << c.name;
        if (!c.active_at_start) {
            for (int n = 0; n < 5; ++n) EXPECT_TRUE(w.rescan_due(frame(n))) << c.name << ", frame " << n;
        }
    }
    // A folder made later that goes over the limit ends the watch there.
    FolderWatch w(music, 4, t0);
    ASSERT_TRUE(w.rescan_due(frame(0)));
    ASSERT_FALSE(w.rescan_due(frame(1)));
    fs::create_directories(music + "/D");
    EXPECT_TRUE(w.rescan_due(frame(2)));
    EXPECT_FALSE(w.active());
    // Nothing changes between these polls; once ended, the watch stays ended and each frame is
    // due.
    for (int n = 3; n < 6; ++n) EXPECT_TRUE(w.rescan_due(frame(n))) << "frame " << n;
}

// The empty-library loop's question, through the player.
TEST_F(Watch, PlayerRescansEveryFrameOnlyWithoutAWatch) {
    for (const std::size_t limit : {SIZE_MAX, std::size_t{0}}) {
        PlayerOptions o;
        o.caps = Capabilities{false, false, false};
        o.start_up = false;
        o.folder_watch_limit = limit;
        TUIPlayer p(std::move(o));
        p.music_dir = music;
        int due = 0;
        // With a watch only the first of the ten questions is answered yes; with a limit of 0 all
        // ten are.
        for (int n = 0; n < 10; ++n) due += p.music_folder_may_have_changed() ? 1 : 0;
        EXPECT_EQ(due, limit == 0 ? 10 : 1) << "limit " << limit;
    }
}

}  // namespace
