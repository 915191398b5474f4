/*
 * Checks which folder TUIPlayer::locate_music_directory picks, and which it creates when it finds
 * none. The fixture points HOME into a temporary folder, so a test lays out folders, sets
 * variables and calls locate(), which asks a fresh player. The order pinned here is Musics then
 * Music below /home/<login name>, then Musics and Music below HOME; failing all four, Musics is
 * made in HOME. Environment and umask belong to the whole process, so they are saved before each
 * test and put back after it.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/player.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The order matters: set_users writes its four values to entries 1 to 4, and the login names are
// tried in this same order. HOME must stay first.
constexpr const char* kNames[] = {"HOME", "LOGNAME", "USER", "LNAME", "USERNAME"};
// No such entry exists below /home, so the /home candidates never match.
constexpr const char* kNobody = "orvane-test-no-such-user-8d1f";

// stat follows links, so a link to a folder counts as one. A path that cannot be examined is
// simply not a folder.
bool is_dir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class LocateMusicDir : public testing::Test {
protected:
    void SetUp() override {
        // Everything is saved before the ASSERT below can fail, because TearDown runs even after a
        // failed SetUp and reads an entry of saved_ for each name.
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            // An unset variable is kept apart from an empty one, so that TearDown can unset it
            // again instead of leaving it empty.
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        // umask can only be read by setting it, so this one call both fixes the mask for the test
        // and yields the old one.
        saved_umask_ = ::umask(022);
        tmp_ = dir_.path();
        ASSERT_FALSE(fs::exists(std::string("/home/") + kNobody));
        // A non-empty LOGNAME ends the search for a login name, which keeps the folders of whoever
        // runs the tests out of the result.
        set_users(kNobody, "", "", "");
        ::setenv("HOME", home().c_str(), 1);
        fs::create_directories(home());
    }
    void TearDown() override {
        ::umask(saved_umask_);
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i])
                ::setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(kNames[i]);
        }
    }

    // A null pointer unsets the variable and "" sets it to empty. Both must make the lookup go on
    // to the next name, and the cases need to tell them apart.
    static void set_users(const char* logname, const char* user, const char* lname, const char* username) {
        const char* values[] = {logname, user, lname, username};
        for (int i = 0; i < 4; ++i) {
            if (values[i])
                ::setenv(kNames[i + 1], values[i], 1);
            else
                ::unsetenv(kNames[i + 1]);
        }
    }

    std::string home() const { return tmp_ + "/home"; }

    // A new player for each call means that no result is carried over from an earlier one. It
    // reads the environment as it stands now, so variables and umask must be set before the call.
    std::string locate() {
        PlayerOptions o;
        o.caps = Capabilities{true, false, false};
        o.start_up = false;
        o.clock = [] { return 1.0; };
        TUIPlayer p(std::move(o));
        return p.locate_music_directory();
    }

    TempDir dir_{"home"};
    std::string tmp_;

private:
    std::vector<std::optional<std::string>> saved_;
    mode_t saved_umask_ = 022;
};

TEST_F(LocateMusicDir, FirstFolderAmongTheHomeCandidatesIsChosen) {
    struct Case {
        const char* name;
        std::function<void(const std::string& home, const std::string& tmp)> make;
        // Joined straight onto home(), so it starts with a slash.
        const char* chosen;  // below home
    };
    const Case cases[] = {
        {"Musics wins over Music even when empty",
         [](const std::string& h, const std::string&) {
             fs::create_directories(h + "/Musics");
             fs::create_directories(h + "/Music/Album");
             std::ofstream(h + "/Music/Album/song.mp3").close();
         },
         "/Musics"},
        {"Music when it is the only one", [](const std::string& h, const std::string&) { fs::create_directories(h + "/Music"); },
         "/Music"},
        {"a link to a folder counts as a folder",
         [](const std::string& h, const std::string& t) {
             fs::create_directories(t + "/elsewhere");
             fs::create_directory_symlink(t + "/elsewhere", h + "/Musics");
         },
         "/Musics"},
        {"a file named Musics is passed over",
         [](const std::string& h, const std::string&) {
             std::ofstream(h + "/Musics").close();
             fs::create_directories(h + "/Music");
         },
         "/Music"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one temporary folder. Without this clearing, the Musics left by the
        // first case would win in the second, and the link's target outside home would linger too.
        fs::remove_all(home());
        fs::remove_all(tmp_ + "/elsewhere");
        fs::create_directories(home());
        c.make(home(), tmp_);
        EXPECT_EQ(locate(), home() + c.chosen);
    }
}

// The result is compared as text, so a slash kept from HOME would show as "home//Music" even
// though it names the same folder.
TEST_F(LocateMusicDir, TrailingSlashesOfHomeAreStripped) {
    for (const char* suffix : {"/", "///"}) {
        fs::create_directories(home() + "/Music");
        ::setenv("HOME", (home() + suffix).c_str(), 1);
        EXPECT_EQ(locate(), home() + "/Music") << suffix;
    }
    // With Music gone no candidate is left, so the same stripping is checked on the path that gets
    // created.
    fs::remove(home() + "/Music");
    ::setenv("HOME", (home() + "//").c_str(), 1);
    EXPECT_EQ(locate(), home() + "/Musics");
    EXPECT_TRUE(is_dir(home() + "/Musics"));
}

TEST_F(LocateMusicDir, CreatesMusicsWithItsParentsUnderTheUmask) {
    // Modes are 0777 less the mask: 022 gives 0755, 077 gives 0700 and 0 gives 0777. The last
    // shows that no fixed mode is applied on top of the umask.
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        // to_string writes the mask in decimal, so 022 becomes "mask18". Only the difference
        // matters: each round needs a base that does not exist yet, or the parents would keep the
        // mode of an earlier round.
        const std::string base = tmp_ + "/mask" + std::to_string(mask);
        const std::string new_home = base + "/a/b";
        ::setenv("HOME", new_home.c_str(), 1);
        ::umask(mask);
        const std::string got = locate();
        ::umask(022);

        EXPECT_EQ(got, new_home + "/Musics");
        // None of these four existed before the call, so each one must show the mode of this
        // round's mask.
        for (const std::string& d : {base, base + "/a", new_home, new_home + "/Musics"}) {
            struct stat st {};
            ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
            EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask) << d << " umask " << mask;
        }
        EXPECT_TRUE(fs::is_empty(new_home + "/Musics"));
        // A second call finds what the first one made.
        EXPECT_EQ(locate(), new_home + "/Musics");
    }
}

TEST_F(LocateMusicDir, MusicsThatIsAFileStopsWithAClearError) {
    std::ofstream(home() + "/Musics").close();
    try {
        // FAIL is reached only when nothing is thrown. An exception of another type passes the
        // catch by and fails the test as well.
        locate();
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(home() + "/Musics"), std::string::npos) << what;
        EXPECT_FALSE(what.empty());
    }
    // The file in the way must be left in place, not replaced by a folder.
    EXPECT_TRUE(fs::is_regular_file(home() + "/Musics"));
}

TEST_F(LocateMusicDir, ParentThatIsAFileStopsWithAnError) {
    std::ofstream(tmp_ + "/plain").close();
    ::setenv("HOME", (tmp_ + "/plain/home").c_str(), 1);
    // HOME lies below a regular file here, so neither it nor Musics can be created.
    EXPECT_THROW(locate(), std::runtime_error);
}

// The login name only shows through the /home candidates. A name that climbs
// out of /home again lets a test see which one was picked without touching /home.
TEST_F(LocateMusicDir, FirstNonEmptyLoginVariableNamesTheHomeCandidate) {
    // The kernel resolves "/home/.." only if /home exists, so without it the climbing name would
    // lead nowhere.
    if (!is_dir("/home")) GTEST_SKIP() << "no /home on this system";
    fs::create_directories(tmp_ + "/user/Musics");
    fs::create_directories(home() + "/Musics");
    // substr(1) drops the leading slash. For a tmp_ of /tmp/x the name is "../tmp/x/user", and the
    // candidate /home/../tmp/x/user/Musics is really /tmp/x/user/Musics.
    const std::string climb = "../" + tmp_.substr(1) + "/user";
    const std::string via_home = "/home/" + climb + "/Musics";
    // Were /home a link, ".." would start from its target and could miss the folder; this stops
    // the test before the cases mislead.
    ASSERT_TRUE(is_dir(via_home));

    struct Case {
        const char* logname;
        const char* user;
        const char* lname;
        const char* username;
        bool picks_user;
    };
    const char* u = climb.c_str();
    const Case cases[] = {
        {u, kNobody, kNobody, kNobody, true},
        {"", u, kNobody, kNobody, true},
        {nullptr, u, kNobody, kNobody, true},
        {"", "", u, kNobody, true},
        {nullptr, nullptr, nullptr, u, true},
        {"", "", "", u, true},
        // An earlier non-empty name wins even when its folder does not exist.
        {kNobody, u, u, u, false},
        {"", kNobody, u, u, false},
    };
    for (const Case& c : cases) {
        set_users(c.logname, c.user, c.lname, c.username);
        // home()/Musics always exists here, so a name that leads nowhere shows up as that fallback
        // and not as an error.
        EXPECT_EQ(locate(), c.picks_user ? via_home : home() + "/Musics")
            << (c.logname ? c.logname : "(unset)") << " " << (c.user ? c.user : "(unset)");
    }
}

TEST_F(LocateMusicDir, HomeCandidatesComeFirstAndMusicsBeforeMusic) {
    if (!is_dir("/home")) GTEST_SKIP() << "no /home on this system";
    const std::string climb = "../" + tmp_.substr(1) + "/user";
    const std::string user_dir = "/home/" + climb;
    fs::create_directories(home() + "/Musics");
    fs::create_directories(tmp_ + "/user/Music");
    set_users(climb.c_str(), "", "", "");
    // Only Music exists for the user while home has Musics, so the place outranks the folder's
    // name. Within one place Musics then wins, as the next step shows.
    EXPECT_EQ(locate(), user_dir + "/Music");
    fs::create_directories(tmp_ + "/user/Musics");
    EXPECT_EQ(locate(), user_dir + "/Musics");
}

TEST_F(LocateMusicDir, AllLoginVariablesEmptyFallsBackToThePasswordDatabase) {
    set_users("", "", "", "");
    fs::create_directories(home() + "/Music");
    const passwd* pw = ::getpwuid(::getuid());
    // An account without an entry or a name leaves no login name to use, and then the search must
    // throw even though home has a Music folder.
    if (!pw || !pw->pw_name || !*pw->pw_name) {
        EXPECT_THROW(locate(), std::runtime_error);
        return;
    }
    // The database's name has no folder inside our temporary home, so only its
    // own /home entry could take precedence.
    const std::string got = locate();
    // Either answer is right, depending on the machine: the account's own folder below /home comes
    // first if it has one. The slash after the name keeps a longer name with the same start from
    // matching.
    EXPECT_TRUE(got == home() + "/Music" || got.rfind(std::string("/home/") + pw->pw_name + "/", 0) == 0) << got;
}

}  // namespace
