/*
 * Exercises the choice of the cover folder from environment variables, and the store that keeps
 * pictures in such a folder, on a real temporary directory. A map plays the environment, and small
 * helpers read names, contents and permission bits back from disk, so most checks rest on what the
 * file system shows. The store tests follow its life: opening, which clears leftovers and sets the
 * mode, then keeping and dropping pictures, then emptying the folder at its end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "support/temp_dir.h"
#include "system/cover_store.h"

namespace {

namespace fs = std::filesystem;

// Shared with from_fake_env, a plain function that can capture nothing; each case replaces the
// whole map before it asks for a folder.
std::map<std::string, const char*> fake_env;
// Null for a name that is not set, as getenv answers, so an unset variable stays distinct from an
// empty one.
const char* from_fake_env(const char* name) {
    const auto found = fake_env.find(name);
    return found == fake_env.end() ? nullptr : found->second;
}

TEST(CoverStore, TheRuntimeFolderComesFirstThenTheCache) {
    struct Case {
        std::map<std::string, const char*> env;
        const char* path;
        bool make_parents;
    } const cases[] = {
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/run/user/1000/orvane", false},
        {{{"XDG_RUNTIME_DIR", "relative/run"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/c/orvane", true},
        {{{"XDG_RUNTIME_DIR", ""}, {"HOME", "/h"}}, "/h/.cache/orvane", true},
        {{{"XDG_CACHE_HOME", "cache"}, {"HOME", "/h"}}, "/h/.cache/orvane", true},
        {{{"HOME", "h"}}, "", false},
        {{}, "", false},
    };
    for (const Case& c : cases) {
        fake_env = c.env;
        const CoverFolder folder = cover_folder(from_fake_env);
        EXPECT_EQ(folder.path, c.path);
        // An empty path means no usable folder, and make_parents is then left unchecked.
        if (*c.path) {
            EXPECT_EQ(folder.make_parents, c.make_parents) << c.path;
        }
    }
}

// A set, because a directory is listed in no fixed order. Hidden names count too, so a leftover
// temporary file would show up.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses lstat, so a link is not followed. A path that cannot be read gives 0, which fails against
// 0600 or 0700.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(CoverStore, KeepsTheCurrentAndThePreviousPictureByContent) {
    TempDir dir;
    const std::string folder = dir / "orvane";
    const mode_t old_mask = ::umask(0);  // the modes are the store's own, whatever the mask
    auto store = CoverStore::open({folder});
    ::umask(old_mask);
    ASSERT_TRUE(store);
    EXPECT_EQ(mode_of(folder), 0700u);

    const std::string a = store->keep("picture a", "jpg");
    const std::string b = store->keep("picture b", "png");
    EXPECT_EQ(fs::path(a).parent_path(), folder);
    EXPECT_EQ(read_all(a), "picture a");
    EXPECT_EQ(mode_of(a), 0600u);
    EXPECT_TRUE(fs::path(b).filename().string().ends_with(".png"));
    EXPECT_NE(a, b);
    EXPECT_EQ(store->keep("picture b", "png"), b) << "the same picture, the same name";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{fs::path(a).filename(), fs::path(b).filename()}));

    // Back to the previous picture: both stay.
    EXPECT_EQ(store->keep("picture a", "jpg"), a);
    EXPECT_EQ(names_in(folder).size(), 2u);
    // A third goes in, the oldest goes out; a track with none keeps the last as the previous.
    const std::string c = store->keep("picture c", "gif");
    // Keeping a again made b the previous picture, so b goes although it was written later: the
    // last use decides, not the first write.
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(a) && fs::exists(c));
    store->keep_none();
    // This empty turn pushed a out and left c as the previous; the next one pushes c out too.
    EXPECT_EQ(names_in(folder), std::set<std::string>{fs::path(c).filename()});
    store->keep_none();
    EXPECT_TRUE(names_in(folder).empty());

    // A picture removed behind the store's back is written again.
    const std::string d = store->keep("picture d", "jpg");
    fs::remove(d);
    EXPECT_EQ(store->keep("picture d", "jpg"), d);
    EXPECT_EQ(read_all(d), "picture d");
    store.reset();
    EXPECT_TRUE(names_in(folder).empty()) << "the store empties itself when it goes";
}

TEST(CoverStore, OpeningClearsWhatEndedInstancesLeftAndNothingElse) {
    TempDir dir;
    const std::string folder = dir / "orvane";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    // A process that has ended, for its pid.
    const pid_t ended = ::fork();
    // The child leaves through _exit so that it runs none of the exit handlers and flushes none of
    // the buffers it shares with the test program by copy.
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const std::string hash(32, 'a');
    // Names are a pid, a dash, 32 characters and an extension; a temporary file adds a dot in
    // front and .tmp behind.
    const std::string dead = std::to_string(ended) + "-" + hash + ".jpg";
    const std::string dead_temporary = "." + dead + ".tmp";
    // This process is running, yet its file goes as well: nothing under its own pid can be in use
    // before the store opens.
    const std::string mine = std::to_string(::getpid()) + "-" + hash + ".png";
    const std::string running = "1-" + hash + ".png";  // init runs as long as anything does
    for (const std::string& name : {dead, dead_temporary, mine, running, std::string("notes.txt")})
        std::ofstream(folder + "/" + name) << "x";
    const auto store = CoverStore::open({folder});
    ASSERT_TRUE(store);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{running, "notes.txt"}));
    EXPECT_EQ(mode_of(folder), 0700u) << "a folder others could read is closed";
}

TEST(CoverStore, NoStoreWhereTheFolderIsNotOurs) {
    TempDir dir;
    // A link in the folder's place, a file there, a runtime folder that is missing.
    fs::create_directory(dir / "elsewhere");
    // The link leads to a real folder, so a check that followed it would find nothing wrong.
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
    std::ofstream(dir / "file") << "x";
    EXPECT_FALSE(CoverStore::open({dir / "linked"}));
    EXPECT_FALSE(CoverStore::open({dir / "file"}));
    EXPECT_FALSE(CoverStore::open({dir / "missing/orvane"}));
    EXPECT_FALSE(fs::exists(dir / "missing")) << "the session's runtime folder is not made";
    EXPECT_FALSE(CoverStore::open({"relative/orvane", true}));
    // The cache's folders are made, each 0700.
    const auto cached = CoverStore::open({dir / "home/.cache/orvane", true});
    ASSERT_TRUE(cached);
    EXPECT_EQ(mode_of(dir / "home/.cache"), 0700u);
}

}  // namespace
