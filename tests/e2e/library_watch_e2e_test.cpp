// The empty music folder is watched rather than walked every frame: a file
// that arrives in any way, at any depth, brings up the dashboard once the
// folder has been quiet for 0.3 s, long before the once-a-second safety
// rescan would; an album copied in a file at a time is found whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/disk_audio_session.h"

namespace {

namespace fs = std::filesystem;

struct ArrivalCase {
    const char* name;
    std::function<void(const PlayerHome&)> before_start;
    // Done while the notice shows; returns once the file is in place.
    std::function<void(const PlayerHome&, PtySession&)> arrive;
};
void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

std::string staged_tone(const PlayerHome& h) {
    const std::string staging = h.root / "staging.wav";
    write_tone_wav(staging, 440, 2, 0.3);
    return staging;
}

void copy_in(const PlayerHome& h, const std::string& folder) {
    fs::copy_file(staged_tone(h), folder + "/song.wav");
}

const ArrivalCase kArrivals[] = {
    {"CopiedIntoTheFolder", [](const PlayerHome&) {},
     [](const PlayerHome& h, PtySession&) { copy_in(h, h.music); }},
    {"CopiedIntoAnExistingSubfolder", [](const PlayerHome& h) { fs::create_directories(h.music + "/Artist/Album"); },
     [](const PlayerHome& h, PtySession&) { copy_in(h, h.music + "/Artist/Album"); }},
    {"CopiedIntoAFolderMadeAfterStart", [](const PlayerHome&) {},
     [](const PlayerHome& h, PtySession& s) {
         fs::create_directories(h.music + "/Later/Disc 1");
         s.read_for(0.3);  // the new folders are watched by now, and hold nothing
         copy_in(h, h.music + "/Later/Disc 1");
     }},
    {"RenamedIn", [](const PlayerHome&) {},
     [](const PlayerHome& h, PtySession&) { fs::rename(staged_tone(h), h.music + "/song.wav"); }},
    {"FolderRenamedIn", [](const PlayerHome&) {},
     [](const PlayerHome& h, PtySession&) {
         fs::create_directories(h.root / "Album");
         fs::rename(staged_tone(h), h.root / "Album/song.wav");
         fs::rename(h.root / "Album", h.music + "/Album");
     }},
};

class EmptyFolderWatch : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(EmptyFolderWatch, PicksUpTheFileWithinAFewFrames) {
    const ArrivalCase& c = GetParam();
    PlayerHome h;
    c.before_start(h);
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, shows("Please drop compatible music files"), 10)) << "no empty-library notice";
    s->read_for(1.2);  // past the first safety rescan, so the next is a second away

    c.arrive(h, *s);
    const std::size_t mark = s->raw_output().size();
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "song"; }, 5))
        << "the file was not picked up";
    const std::string& raw = s->raw_output();
    const std::size_t dashboard = raw.find("Track  :", mark);
    ASSERT_NE(dashboard, std::string::npos);
    // The rescan waits 0.3 s (9 frames) of quiet, and the frame whose rescan
    // finds the file is still the notice; the dashboard follows. The safety
    // rescan alone would take 30 frames and more.
    EXPECT_LE(count_of(raw.substr(mark, dashboard - mark), HOME_CURSOR), 15u) << "frames until the dashboard";
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, EmptyFolderWatch, ::testing::ValuesIn(kArrivals),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// As `cp -r Album ~/Musics/` does it: each file made and written in place,
// one after another. A scan at the first file would end the watch with six
// tracks never seen.
TEST(EmptyFolderWatchCopy, AnAlbumCopiedInAFileAtATimeIsFoundWhole) {
    PlayerHome h;
    const std::string staging = h.root / "staging.wav";
    write_tone_wav(staging, 440, 1, 0.3);
    auto s = start_player(disk_audio_env(h));
    ASSERT_TRUE(wait_frame(*s, shows("Please drop compatible music files"), 10)) << "no empty-library notice";

    fs::create_directories(h.music + "/Album");
    for (int n = 1; n <= 7; ++n) {
        fs::copy_file(staging, h.music + "/Album/song" + std::to_string(n) + ".wav");
        s->read_for(0.05);
    }
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return !now_playing_title(f).empty(); }, 5))
        << "the album was not picked up";
    // The one rescan, after the copy, found it all: the first dashboard lists every track.
    const std::string f = last_complete_frame(s->raw_output());
    for (int n = 1; n <= 7; ++n) EXPECT_TRUE(has(f, "song" + std::to_string(n))) << "song" << n << " missing:\n" << f;
    const int status = quit(*s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
