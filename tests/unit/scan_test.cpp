/*
 * Builds real folder trees on disk, lets scan_music_directory walk them, and checks the tracks it
 * leaves in the player. TempTree lays out the files, links and locked folders and clears them away
 * when the test ends; UnixSocket adds an entry that is no regular file. Most tests go through
 * scan(), which makes a player for one walk and hands back its tracks, while those that start from
 * a filled playlist keep the player themselves. Folder order comes from the directory listing and
 * is not sorted, so a test with many sibling folders works out its expected order from that same
 * listing.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/player.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything below it.
class TempTree {
public:
    TempTree() = default;
    ~TempTree() {
        // Unlock first so that the folder's own clean-up can remove everything.
        for (const std::string& d : locked_) ::chmod(d.c_str(), 0755);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    // An empty `rel` names the root itself. The parts are joined as text and nothing is
    // normalised, so results can be compared with scanned paths string for string.
    std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

    void dir(const std::string& rel) const { fs::create_directories(path(rel)); }
    // A sparse file of the given size; its parent folders are created as needed.
    void file(const std::string& rel, long long size = 0) const {
        const fs::path p = path(rel);
        fs::create_directories(p.parent_path());
        // The stream only creates the file, or empties it; truncate then sets the length without
        // writing data. That is what makes the 2,000,000,000 bytes of "huge.mp3" cheap to ask for.
        std::ofstream(p.string()).close();
        if (::truncate(p.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate failed");
    }
    // The target is stored as given and need not exist, which is how the tests make dangling
    // links. A relative target is resolved from the folder that holds the link, not from the root.
    void link(const std::string& target, const std::string& rel) const {
        if (::symlink(target.c_str(), path(rel).c_str()) != 0) throw std::runtime_error("symlink failed");
    }
    void lock(const std::string& rel) {
        ::chmod(path(rel).c_str(), 0);
        // Remembered so that the destructor can give the folder its permissions back.
        locked_.push_back(path(rel));
    }

private:
    // Keep this above root_, which refers to what its path() returns: members are built in this
    // order. They are destroyed only after the destructor's body has run, so the folders are
    // unlocked before dir_ goes.
    TempDir dir_{"scan"};
    const std::string& root_ = dir_.path();
    std::vector<std::string> locked_;
};

// A listening socket bound to a path, closed when the test ends.
class UnixSocket {
public:
    // bind() alone puts the socket's entry into the folder, and that entry is what a scan meets. A
    // failed socket() or a path that does not fit sun_path with its closing zero leaves bound()
    // false, so a test has to check it before relying on the entry.
    explicit UnixSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~UnixSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    UnixSocket(const UnixSocket&) = delete;
    UnixSocket& operator=(const UnixSocket&) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

std::unique_ptr<TUIPlayer> make_player(const std::string& music_dir) {
    PlayerOptions o;
    o.caps = Capabilities{true, false, false};
    o.start_up = false;
    // A clock that stands still keeps time out of the results.
    o.clock = [] { return 1.0; };
    auto p = std::make_unique<TUIPlayer>(std::move(o));
    p->music_dir = music_dir;
    return p;
}

std::vector<Track> scan(const std::string& music_dir) {
    auto p = make_player(music_dir);
    p->scan_music_directory();
    // A copy, since the player ends with this function.
    return p->tracks;
}

std::vector<std::string> paths_of(const std::vector<Track>& tracks) {
    std::vector<std::string> out;
    for (const Track& t : tracks) out.push_back(t.path);
    return out;
}

// The result points into `tracks`, so the caller has to keep that vector in a variable for as long
// as it uses the track. A path that was not found gives null.
const Track* find_by_path(const std::vector<Track>& tracks, const std::string& path) {
    for (const Track& t : tracks)
        if (t.path == path) return &t;
    return nullptr;
}

// Real subdirectories of `dir` in the order the listing gives them.
std::vector<std::string> listed_subdirs(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // lstat does not follow links, so a link to a folder is left out here just as the scan
        // leaves it out.
        if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(name);
    }
    ::closedir(d);
    return out;
}

// The tree's ".mp3" files in pre-order, own files sorted first, folders in listing order.
void expected_preorder(const std::string& dir, std::vector<std::string>& out) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (!e.is_directory()) files.push_back(e.path().filename().string());
    // std::string compares bytes as unsigned values, so the order does not depend on the locale.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) out.push_back(dir + "/" + f);
    for (const std::string& sub : listed_subdirs(dir)) expected_preorder(dir + "/" + sub, out);
}

// ---------------------------------------------------------------------------

TEST(Scan, WalksInPreOrderWithSubfoldersInListingOrder) {
    TempTree t;
    t.file("top.mp3");
    for (const char* d : {"m", "A", "zz", "b", "Q", "k7", "c", "x", "B"}) {
        t.file(std::string(d) + "/own.mp3");
        t.file(std::string(d) + "/inner1/deep.mp3");
        t.file(std::string(d) + "/inner1/deeper/last.mp3");
        t.file(std::string(d) + "/inner2/other.mp3");
    }
    std::vector<std::string> expected;
    expected_preorder(t.root(), expected);
    // Top.mp3 and four files in each of nine folders, 37 in all. The count guards against a helper
    // that finds too little and would then agree with an equally short scan.
    ASSERT_EQ(expected.size(), 1u + 9u * 4u);

    EXPECT_EQ(paths_of(scan(t.root())), expected);
}

TEST(Scan, SortsEachFoldersFilesByByte) {
    TempTree t;
    for (const char* f : {"a.mp3", "\xC3\xA9.mp3", "B.mp3", "_x.mp3", "Z.wav", "a.MP3", "0.ogg"}) t.file(f);
    t.file("sub/b.mp3");
    t.file("sub/A.mp3");
    // Capitals come before '_' and small letters, so "a.MP3" precedes "a.mp3" ('M' is 0x4D, 'm' is
    // 0x6D), and the two-byte letter starting with 0xC3 comes after all ASCII. The subfolder's
    // files follow the root's and are sorted among themselves.
    const std::vector<std::string> expected = {
        t.path("0.ogg"), t.path("B.mp3"), t.path("Z.wav"),         t.path("_x.mp3"),     t.path("a.MP3"),
        t.path("a.mp3"), t.path("\xC3\xA9.mp3"), t.path("sub/A.mp3"), t.path("sub/b.mp3"),
    };
    EXPECT_EQ(paths_of(scan(t.root())), expected);
}

TEST(Scan, TitlesDropOnlyTheFinalExtension) {
    struct Case {
        const char* name;
        const char* title;
    };
    // A dot starts an extension only if something other than dots stands before it. So ".mp3" and
    // "..mp3" stay whole, while ".song.mp3" loses its last part and "x..wav" keeps its first dot.
    const Case cases[] = {
        {"song.mp3", "song"},     {"a.b.MP3", "a.b"},   {".mp3", ".mp3"},       {".song.mp3", ".song"},
        {"..mp3", "..mp3"},       {"x..wav", "x."},     {"Intro.FLAC", "Intro"}, {"..two.ogg", "..two"},
        {"space d.m4a", "space d"}, {"no ext.mp3.mp3", "no ext.mp3"},
    };
    TempTree t;
    for (const Case& c : cases) t.file(c.name);
    const std::vector<Track> tracks = scan(t.root());
    ASSERT_EQ(tracks.size(), std::size(cases));
    for (const Case& c : cases) {
        const Track* track = find_by_path(tracks, t.path(c.name));
        ASSERT_NE(track, nullptr) << c.name;
        EXPECT_EQ(track->title, c.title) << c.name;
    }
}

TEST(Scan, ArtistIsTheHoldingFolder) {
    TempTree t;
    t.file("top.mp3");
    t.file("Artist/solo.mp3");
    t.file("Artist/Album/x.mp3");
    t.file(".hidden/h.mp3");
    t.file("album.mp3/inner.mp3");
    const std::vector<Track> tracks = scan(t.root());
    // Only the nearest folder counts: "Artist/Album/x.mp3" gives "Album". Files directly in the
    // music folder have no such folder and get the fixed name.
    const std::map<std::string, std::string> expected = {
        {"top.mp3", "Local Library"},
        {"Artist/solo.mp3", "Artist"},
        {"Artist/Album/x.mp3", "Album"},
        {".hidden/h.mp3", ".hidden"},
        {"album.mp3/inner.mp3", "album.mp3"},
    };
    ASSERT_EQ(tracks.size(), expected.size());
    for (const auto& [rel, artist] : expected) {
        const Track* track = find_by_path(tracks, t.path(rel));
        ASSERT_NE(track, nullptr) << rel;
        EXPECT_EQ(track->artist, artist) << rel;
    }
}

TEST(Scan, TakesOnlyRecognisedExtensionsAndNoFolders) {
    TempTree t;
    // The first fifteen names, in mixed case, are to be taken. The others are near misses: no dot,
    // a trailing space, a further extension after a known one, or a longer or similar extension.
    for (const char* f : {"a.mp3", "b.WAV", "c.Ogg", "d.flac", "e.M4A", "f.OPUS", "g.oga", "h.Aiff", "i.aif", "j.AAC",
                          "k.wv", "l.Ape", "m.wma", "n.mka", "o.WebM", "notes.txt", "mp3", "p.mp3.txt", "q.mp4",
                          "r.mp3 ", "cover.jpg", "s.opus.part", "t.aifc", "u.weba", "v.wvc", "w.tape", "x.ogv"})
        t.file(f);
    // Empty folders with names that would pass as files; none may turn up as a track.
    t.dir("album.mp3");
    t.dir("empty.flac");
    t.dir("folder.opus");
    std::vector<std::string> titles;
    for (const Track& track : scan(t.root())) titles.push_back(track.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o"}));
}

TEST(Scan, EstimatesDurationsFromTheSizeAlone) {
    struct Case {
        const char* name;
        long long size;
        int seconds;
    };
    // Size divided by a rate that depends on the extension, rounded down, and never under 10
    // seconds. At 20000 bytes a second, 20000 * 90 + 19999 still gives 90; at 176400, three
    // seconds' worth is raised to 10. The .ogg, .oga and .m4a files get 180 whatever their size,
    // even at one byte.
    const Case cases[] = {
        {"ninety.mp3", 20000LL * 90, 90},
        {"ninety_and_a_bit.mp3", 20000LL * 90 + 19999, 90},
        {"small.mp3", 20000LL * 11 - 1, 10},
        {"eleven.mp3", 20000LL * 11, 11},
        {"empty.mp3", 0, 10},
        {"loud.MP3", 20000LL * 400, 400},
        {"twelve.wav", 176400LL * 12, 12},
        {"short.wav", 176400LL * 12 - 1, 11},
        {"tiny.WAV", 176400LL * 3, 10},
        {"quarter.flac", 100000LL * 25, 25},
        {"Intro.FLAC", 100000LL * 30 + 99999, 30},
        {"smallflac.flac", 100000LL * 9, 10},
        {"big.ogg", 50000000LL, 180},
        {"tiny.ogg", 1, 180},
        {"any.m4a", 20000LL * 90, 180},
        {"minute.opus", 16000LL * 60, 60},
        {"Loud.OPUS", 16000LL * 61 - 1, 60},
        {"small.opus", 16000LL * 10 - 1, 10},
        {"any.oga", 16000LL * 60, 180},
        {"radio.aac", 16000LL * 45, 45},
        {"cd.aiff", 176400LL * 200, 200},
        {"cd.Aif", 176400LL * 20, 20},
        {"rip.wv", 88000LL * 300, 300},
        {"rip.APE", 88000LL * 240 + 87999, 240},
        {"old.wma", 16000LL * 180, 180},
        {"show.mka", 16000LL * 3600, 3600},
        {"video.webm", 16000LL * 30, 30},
        {"huge.mp3", 20000LL * 100000, 100000},
    };
    TempTree t;
    for (const Case& c : cases) t.file(c.name, c.size);
    auto p = make_player(t.root());
    p->scan_music_directory();
    ASSERT_EQ(p->tracks.size(), std::size(cases));
    for (const Case& c : cases) {
        const Track* track = find_by_path(p->tracks, t.path(c.name));
        ASSERT_NE(track, nullptr) << c.name;
        EXPECT_EQ(track->duration, c.seconds) << c.name;
    }
    // The rule follows the whole folded path and needs a readable size.
    TempTree missing;
    // Links to nothing, so no size can be read. They get 180, unlike "empty.mp3" above, whose size
    // of 0 is known and gives 10.
    missing.link(missing.path("nowhere.mp3"), "missing.mp3");
    missing.link(missing.path("nowhere.wav"), "missing.wav");
    const std::vector<Track> unsized = scan(missing.root());
    ASSERT_EQ(unsized.size(), 2u);
    for (const Track& track : unsized) EXPECT_EQ(track.duration, 180) << track.path;
}

TEST(Scan, SymlinksToFoldersAreSkippedAndLinksToFilesAreTaken) {
    TempTree t;
    t.file("music/real/r.mp3");
    t.file("outside/target.mp3", 20000LL * 50);
    t.file("outside/dir/od.mp3");
    const std::string music = t.path("music");
    t.link(music + "/real", "music/dirlink");
    // The name passes as a track, but the link leads to a folder, so it must be neither listed nor
    // walked.
    t.link(music + "/real", "music/dirlink.mp3");
    t.link(t.path("outside/dir"), "music/outdir");
    t.link(t.path("outside/target.mp3"), "music/filelink.mp3");
    t.link(t.path("outside/nowhere.mp3"), "music/dangling.mp3");
    t.link("real", "music/relative_dir_link");

    const std::vector<Track> tracks = scan(music);

    // r.mp3 comes up once, by its real folder, though three links lead to that folder as well. A
    // linked file keeps the link's own path and title and takes only its size from the target.
    EXPECT_EQ(paths_of(tracks), (std::vector<std::string>{music + "/dangling.mp3", music + "/filelink.mp3",
                                                          music + "/real/r.mp3"}));
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0].duration, 180);  // no size behind a dangling link
    EXPECT_EQ(tracks[1].duration, 50);   // the size of the linked file
    EXPECT_EQ(tracks[1].title, "filelink");
}

TEST(Scan, OnlyRegularFilesAndLinksToThemAreTracks) {
    TempTree t;
    t.file("music/song.mp3");
    const std::string music = t.path("music");
    ASSERT_EQ(::mkfifo((music + "/pipe.mp3").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(t.path("outside.flac").c_str(), 0644), 0);
    t.link(t.path("outside.flac"), "music/fifolink.flac");
    t.link("/dev/null", "music/device.wav");  // a link to a character device
    UnixSocket socket(music + "/socket.ogg");
    // Without this, a socket that was never created would let the test pass without trying the
    // case.
    ASSERT_TRUE(socket.bound());
    t.link(t.path("nowhere.m4a"), "music/dangling.m4a");

    EXPECT_EQ(paths_of(scan(music)), (std::vector<std::string>{music + "/dangling.m4a", music + "/song.mp3"}));
}

// The music folder itself may be a link, unlike the folders below it. Paths keep the link's name,
// "music", and not the "real" it leads to.
TEST(Scan, MusicFolderThatIsALinkIsWalked) {
    TempTree t;
    t.file("real/top.mp3");
    t.file("real/Sub/s.mp3");
    t.link(t.path("real"), "music");
    const std::string music = t.path("music");
    const std::vector<Track> tracks = scan(music);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].path, music + "/top.mp3");
    EXPECT_EQ(tracks[0].artist, "Local Library");
    EXPECT_EQ(tracks[1].path, music + "/Sub/s.mp3");
    EXPECT_EQ(tracks[1].artist, "Sub");
}

TEST(Scan, PathsBeginWithTheMusicFolderAsStored) {
    TempTree t;
    t.file("top.mp3");
    t.file("Sub/s.mp3");
    // The stored slash stays and another is added, so the paths hold "//". The artist must still
    // come out right: top.mp3 counts as lying directly in the music folder.
    const std::string stored = t.root() + "/";
    const std::vector<Track> tracks = scan(stored);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].path, stored + "/top.mp3");
    EXPECT_EQ(tracks[0].artist, "Local Library");
    EXPECT_EQ(tracks[1].path, stored + "/Sub/s.mp3");
    EXPECT_EQ(tracks[1].artist, "Sub");
}

TEST(Scan, UnreadableFolderIsSkippedWithEverythingBelowIt) {
    TempTree t;
    t.file("a.mp3");
    t.file("locked/l.mp3");
    t.file("locked/below/b.mp3");
    t.file("open/o.mp3");
    t.lock("locked");
    // A user such as root can open the folder in spite of mode 0, and then there is nothing to
    // test.
    if (DIR* d = ::opendir(t.path("locked").c_str())) {
        ::closedir(d);
        GTEST_SKIP() << "permissions are not enforced for this user";
    }
    EXPECT_EQ(paths_of(scan(t.root())), (std::vector<std::string>{t.path("a.mp3"), t.path("open/o.mp3")}));
}

TEST(Scan, MissingFolderLeavesThePlaylistAlone) {
    TempTree t;
    auto p = make_player(t.path("gone"));
    // An entry from outside the tree shows that a failed scan neither clears nor changes the list.
    p->tracks.push_back({"kept", "/elsewhere/kept.mp3", "Local Library", 42});
    p->scan_music_directory();
    ASSERT_EQ(p->tracks.size(), 1u);
    EXPECT_EQ(p->tracks[0].path, "/elsewhere/kept.mp3");
}

TEST(Scan, AppendsToWhatThePlaylistHolds) {
    TempTree t;
    t.file("b.mp3");
    t.file("a.mp3");
    auto p = make_player(t.root());
    p->tracks.push_back({"kept", "/elsewhere/kept.mp3", "Local Library", 42});
    p->scan_music_directory();
    p->scan_music_directory();  // never de-duplicated
    EXPECT_EQ(paths_of(p->tracks), (std::vector<std::string>{"/elsewhere/kept.mp3", t.path("a.mp3"), t.path("b.mp3"),
                                                             t.path("a.mp3"), t.path("b.mp3")}));
    EXPECT_EQ(p->tracks[0].duration, 42);
}

TEST(Scan, VeryDeepTreeIsWalkedToTheBottom) {
    TempTree t;
    constexpr int depth = 2000;
    // Built relative to an open folder, one level at a time.
    int fd = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string rel;
    for (int i = 0; i < depth; ++i) {
        // Working from the open parent keeps each call's path one name long, however deep the tree
        // gets. The parent is closed once its child is open, so at most two of these folders are
        // open at a time.
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        rel += "/d";
        if (i == depth / 2) ::close(::openat(fd, "mid.mp3", O_CREAT | O_WRONLY, 0644));
    }
    ::close(::openat(fd, "bottom.mp3", O_CREAT | O_WRONLY, 0644));
    ::close(fd);

    const std::vector<Track> tracks = scan(t.root());

    ASSERT_EQ(tracks.size(), 2u);
    // "mid" lies halfway down and comes first because a folder's files precede those of its
    // subfolders. The empty bottom.mp3 gets the shortest duration, 10.
    EXPECT_EQ(tracks[0].title, "mid");
    EXPECT_EQ(tracks[1].path, t.root() + rel + "/bottom.mp3");
    EXPECT_EQ(tracks[1].artist, "d");
    EXPECT_EQ(tracks[1].duration, 10);
}

// Each folder's best cover comes from the listing the walk makes; a folder
// without one gives its tracks none, whatever the folder above holds.
TEST(Scan, TracksTakeTheBestCoverOfTheirOwnFolder) {
    TempTree t;
    t.file("top.mp3");
    t.file("Folder.PNG");
    t.file("A/a.mp3");
    t.file("A/front.jpg");
    t.file("A/Cover.JPG");
    t.file("A/cover.txt");
    t.file("B/b.mp3");
    t.dir("B/cover.jpg");  // a folder, not an image
    t.file("C/c.mp3");
    t.link(t.path("A/Cover.JPG"), "C/albumart.jpeg");

    std::map<std::string, std::string> cover_of;
    // Keyed by title, so every track in this tree needs a title of its own.
    for (const Track& track : scan(t.root())) cover_of[track.title] = track.cover;
    // In A, Cover.JPG wins over front.jpg, and case does not matter. B stays without a cover even
    // though the root has one. C's cover is given by the link's path, not by that of the image it
    // leads to.
    const std::map<std::string, std::string> expected = {
        {"top", t.path("Folder.PNG")}, {"a", t.path("A/Cover.JPG")}, {"b", ""}, {"c", t.path("C/albumart.jpeg")}};
    EXPECT_EQ(cover_of, expected);
}

}  // namespace
