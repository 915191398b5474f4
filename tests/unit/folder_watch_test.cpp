/*
 * Drives FolderWatch against a real temporary folder tree and checks at which polls it asks for a
 * rescan. The tests build folders, construct a watch with a folder limit and a start time, then
 * alternate file system changes with rescan_due calls at made-up times that only move forward. A
 * watch asks for a rescan at its first poll whatever has happened, so tests of later changes use
 * up that answer first. The last test puts the same question through TUIPlayer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/player.h"
#include "library/folder_watch.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Time = FolderWatch::Time;
using std::chrono::milliseconds;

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
    // SIZE_MAX leaves the number of watched folders without a practical limit.
    FolderWatch w(music, SIZE_MAX, t0);
    ASSERT_TRUE(w.active());
    EXPECT_TRUE(w.rescan_due(frame(0))) << "the first frame rescans for what came before the watch";
    // A hundred frames span 3.3 s, so the once-a-second look at the folders' times falls due in
    // here as well and must stay quiet too.
    for (int n = 1; n <= 100; ++n) ASSERT_FALSE(w.rescan_due(frame(n))) << "nothing changed, frame " << n;
    touch(music + "/Photos/notes.txt");
    EXPECT_TRUE(w.rescan_due(frame(101)));
    EXPECT_FALSE(w.rescan_due(frame(102)));
    // The once-a-second look at the folders' times finds the change too and
    // asks once more; after that it finds nothing.
    EXPECT_TRUE(w.rescan_due(frame(101) + milliseconds(1000)));
    EXPECT_FALSE(w.rescan_due(frame(101) + milliseconds(2000)));
    EXPECT_FALSE(w.rescan_due(frame(101) + milliseconds(3000)));
}

TEST_F(Watch, EveryWayAFileCanArriveIsSeen) {
    fs::create_directories(music + "/Old/Deep");
    // The outside tree sits beside the music folder in the same temporary directory, so a rename
    // moves entries in directly, without a copy.
    fs::create_directories(dir / "outside/Album");
    touch(dir / "outside/moved.mp3");
    touch(dir / "outside/Album/inside.mp3");
    struct Case {
        const char* name;
        std::function<void()> arrive;
    };
    // The order matters: a.mp3 has to exist before it is renamed, New before anything is put in
    // it, and Album has to be moved in before e.mp3 is made there.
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
    // Old and Deep exist before the watch is built; New, Sub and Album turn up while it runs and
    // have to be added then.
    FolderWatch w(music, SIZE_MAX, t0);
    ASSERT_TRUE(w.rescan_due(frame(0)));
    int n = 1;
    for (const Case& c : cases) {
        // Each case takes two frames: the first shows that the case before left nothing pending,
        // the second that this change is seen. Ten cases end at frame 20, 660 ms in, before the
        // safety rescan's second is up, so the events themselves have to report each change.
        ASSERT_FALSE(w.rescan_due(frame(n++))) << "before: " << c.name;
        c.arrive();
        EXPECT_TRUE(w.rescan_due(frame(n++))) << c.name;
    }
    EXPECT_TRUE(w.active());
    EXPECT_EQ(inotify_watches(), 6u);  // Musics, Old, Deep, New, Sub and Album, none twice
}

TEST_F(Watch, MusicFolderThatGoesAndComesBackIsWatchedAgain) {
    FolderWatch w(music, SIZE_MAX, t0);
    ASSERT_TRUE(w.rescan_due(frame(0)));
    fs::rename(music, dir / "away");
    EXPECT_TRUE(w.rescan_due(frame(1)));
    EXPECT_FALSE(w.rescan_due(frame(2)));
    // An inotify watch follows a folder through a rename, so one left on the moved folder would
    // still report this file.
    touch(dir / "away/late.mp3");
    EXPECT_FALSE(w.rescan_due(frame(3))) << "the folder moved away is no longer the music folder";

    fs::create_directories(music);
    EXPECT_TRUE(w.rescan_due(frame(4))) << "the new folder at the path";
    EXPECT_FALSE(w.rescan_due(frame(5)));
    // A file made inside shows that the new folder is itself watched, beyond its appearance at the
    // path having been noticed.
    touch(music + "/back.mp3");
    EXPECT_TRUE(w.rescan_due(frame(6)));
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
