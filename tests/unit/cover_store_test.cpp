/*
 * Exercises the choice of a folder for cover pictures and the store that keeps them there, against
 * real files in a temporary folder. What the tests look at is the folder itself: the names in it,
 * their contents and their modes, read through small helpers. Each open store has an owner name,
 * which starts its pictures' names and names its lock file. An flock on that lock file tells a
 * running owner from a gone one, so the clearing tests hold such a lock themselves or fork a
 * second process that does.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "system/cover_store.h"
#include "system/unique_fd.h"

namespace {

namespace fs = std::filesystem;

// Shared with from_fake_env, which takes just a name and so has to find its variables here. Each
// case replaces the whole map, so nothing carries over from the case before.
std::map<std::string, const char*> fake_env;
// An unset name gives null, while a variable set to "" gives an empty string, as getenv does; the
// cases use both.
const char* from_fake_env(const char* name) {
    const auto found = fake_env.find(name);
    return found == fake_env.end() ? nullptr : found->second;
}

TEST(CoverStore, TheRuntimeFolderComesFirstThenTheCache) {
    // An empty path means no folder is to be had. In the second case the relative XDG_RUNTIME_DIR
    // is passed over, so XDG_CACHE_HOME "/c" gives "/c/orvane", with parents to be made.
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
        // Without a path, make_parents means nothing and is not compared.
        if (*c.path) {
            EXPECT_EQ(folder.make_parents, c.make_parents) << c.path;
        }
    }
}

// Dot files are listed too, so lock and temporary files count. A set makes the comparison
// independent of directory order.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat reports on a link itself, not its target. A missing path gives 0, which matches none of
// the modes expected here.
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
    const std::string lock = "." + store->owner() + ".lock";
    EXPECT_EQ(mode_of(folder + "/" + lock), 0600u);

    const std::string a = store->keep("picture a", "jpg");
    const std::string b = store->keep("picture b", "png");
    EXPECT_EQ(fs::path(a).parent_path(), folder);
    EXPECT_TRUE(fs::path(a).filename().string().starts_with(store->owner() + "-")) << a;
    EXPECT_EQ(read_all(a), "picture a");
    EXPECT_EQ(mode_of(a), 0600u);
    EXPECT_TRUE(fs::path(b).filename().string().ends_with(".png"));
    EXPECT_NE(a, b);
    EXPECT_EQ(store->keep("picture b", "png"), b) << "the same picture, the same name";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{lock, fs::path(a).filename(), fs::path(b).filename()}));

    // Back to the previous picture: both stay.
    EXPECT_EQ(store->keep("picture a", "jpg"), a);
    // Three names: the lock file and two pictures.
    EXPECT_EQ(names_in(folder).size(), 3u);
    // A third goes in, the oldest goes out; a track with none keeps the last as the previous.
    const std::string c = store->keep("picture c", "gif");
    // Going back to a made b the previous picture, so c pushes out b, although a was written
    // first.
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(a) && fs::exists(c));
    store->keep_none();
    EXPECT_EQ(names_in(folder), (std::set<std::string>{lock, fs::path(c).filename()}));
    // The first keep_none left c as the previous picture; a second leaves neither, and the lock
    // file stays while the store is open.
    store->keep_none();
    EXPECT_EQ(names_in(folder), std::set<std::string>{lock});

    // A picture removed behind the store's back is written again.
    const std::string d = store->keep("picture d", "jpg");
    fs::remove(d);
    EXPECT_EQ(store->keep("picture d", "jpg"), d);
    EXPECT_EQ(read_all(d), "picture d");
    store.reset();
    EXPECT_TRUE(names_in(folder).empty()) << "the store empties itself, lock file and all, when it goes";
}

TEST(CoverStore, OpeningClearsWhatOwnersWithAFreeLockLeftAndNothingElse) {
    TempDir dir;
    const std::string folder = dir / "orvane";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    const std::string hash(32, 'a');
    const auto picture = [&](const std::string& owner, const char* extension) {
        return owner + "-" + hash + "." + extension;
    };
    // The picture's full name between a leading dot and ".tmp", so the owner can still be read
    // from it.
    const auto temporary = [&](const std::string& owner) {
        const std::string name = picture(owner, "png");
        return "." + name + ".tmp";
    };
    const auto lock = [](const std::string& owner) { return "." + owner + ".lock"; };
    // Another player, running: its lock held here, through an open file description of the test's own.
    const std::string running = "0123456789abcdef";
    // One that ended without its shutdown; one that ended before it kept a
    // picture; and names by pid from before owners, pid 1 among them, which
    // runs in every namespace yet holds no lock.
    const std::string ended = "fedcba9876543210", ended_bare = "00000000deadbeef";
    const std::vector<std::string> stay = {picture(running, "png"), temporary(running), lock(running), "notes.txt",
                                           "cover-" + hash + ".png", ".hidden.lock"};
    const std::vector<std::string> go = {picture(ended, "jpg"), temporary(ended), lock(ended), lock(ended_bare),
                                         picture("1", "png"), temporary("1"), picture("4194305", "jpg")};
    for (const auto& names : {stay, go})
        for (const std::string& name : names) std::ofstream(folder + "/" + name) << "x";
    // An flock belongs to the open file description, so this one conflicts with the store's
    // attempt even within one process. It has to stay open until the folder has been checked, as
    // closing it frees the lock.
    const UniqueFd held(::open((folder + "/" + lock(running)).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

    const auto store = CoverStore::open({folder});
    ASSERT_TRUE(store);
    // Everything in the stay list, plus the new store's own lock file; a leftover from the go list
    // would make the sets differ.
    std::set<std::string> expected(stay.begin(), stay.end());
    expected.insert(lock(store->owner()));
    EXPECT_EQ(names_in(folder), expected);
    EXPECT_EQ(mode_of(folder), 0700u) << "a folder others could read is closed";
}

// Two players share the folder, the second started while the first runs;
// then the first crashes, its store never shut down.
TEST(CoverStore, ARunningPlayersPicturesStayAndACrashedOnesGo) {
    TempDir dir;
    const std::string folder = dir / "orvane";
    Pipe report = UniqueFd::pipe();
    // The fork comes before this process opens a store, so the child inherits no lock of the
    // parent's.
    const pid_t other = ::fork();
    if (other == 0) {
        report.read_end.reset();
        auto store = CoverStore::open({folder});
        const std::string path = store ? store->keep("the same picture", "png") : "";
        // If the store did not open, the path is empty and nothing is written, so the parent reads
        // an empty string and fails its assertion instead of waiting.
        if (::write(report.write_end.get(), path.data(), path.size()) < 0) ::_exit(1);
        report.write_end.reset();
        for (;;) ::pause();  // until killed
    }
    // The parent's copy of the write end must be closed as well, or the read loop below would
    // never see the end of the pipe.
    report.write_end.reset();
    std::string theirs;
    char chunk[512];
    for (ssize_t got; (got = ::read(report.read_end.get(), chunk, sizeof chunk)) > 0;) theirs.append(chunk, got);
    ASSERT_FALSE(theirs.empty()) << "the other player kept no picture";

    auto mine = CoverStore::open({folder});
    ASSERT_TRUE(mine);
    EXPECT_TRUE(fs::exists(theirs)) << "a running player's picture went";
    const std::string own = mine->keep("the same picture", "png");
    EXPECT_NE(own, theirs) << "each owner names its pictures apart";

    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_TRUE(fs::exists(theirs)) << "nothing clears before a start";
    // The other process has been waited for, so its descriptors are closed and its lock is free
    // before this store opens and clears.
    const auto next = CoverStore::open({folder});
    ASSERT_TRUE(next);
    // The crashed owner's picture and lock are gone. The store opened last has kept no picture and
    // adds just its lock.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{fs::path(own).filename(), "." + mine->owner() + ".lock",
                                                       "." + next->owner() + ".lock"}));
}

TEST(CoverStore, NoStoreWhereTheFolderIsNotOurs) {
    TempDir dir;
    // A link in the folder's place, a file there, a runtime folder that is missing.
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
    std::ofstream(dir / "file") << "x";
    EXPECT_FALSE(CoverStore::open({dir / "linked"}));
    EXPECT_FALSE(CoverStore::open({dir / "file"}));
    EXPECT_FALSE(CoverStore::open({dir / "missing/orvane"}));
    EXPECT_FALSE(fs::exists(dir / "missing")) << "the session's runtime folder is not made";
    // A relative path is refused even when parents may be made.
    EXPECT_FALSE(CoverStore::open({"relative/orvane", true}));
    // The cache's folders are made, each 0700.
    const auto cached = CoverStore::open({dir / "home/.cache/orvane", true});
    ASSERT_TRUE(cached);
    // The parent is checked here, not the store's own folder, since it had to be made on the way.
    EXPECT_EQ(mode_of(dir / "home/.cache"), 0700u);
}

}  // namespace
