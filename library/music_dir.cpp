/*
 * Finds the folder the player takes its music from, and makes one if there is none. The login name
 * and home directory, read from the environment with the password database behind it, build four
 * candidate paths, and the first that is an existing directory wins. Failing to get a login name,
 * or to create the fallback folder, throws std::runtime_error.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "app/player.h"
#include "system/display_text.h"

namespace {
std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string login_name() {
    // An empty variable counts as unset: LOGNAME="" with USER=ana gives "ana".
    for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        std::string value = env_value(name);
        if (!value.empty()) return value;
    }
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    throw std::runtime_error("cannot determine the login name (LOGNAME, USER and the password database are empty)");
}

std::string strip_trailing_slashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// "~" as the Music candidates use it: HOME without trailing slashes, else the
// password database, else "~" itself, which then names a folder relative to
// the working directory.
std::string home_directory() {
    // HOME counts even when empty: both "" and "/" leave an empty string here, so the candidates
    // become "/Musics" and "/Music".
    if (const char* home = std::getenv("HOME")) return strip_trailing_slashes(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return strip_trailing_slashes(pw->pw_dir);
    return "~";
}

bool is_directory(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a directory passes.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0777, which the umask reduces.
void create_directories(const std::string& path) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 steps over a leading slash: "/home/ana/Musics" yields "/home",
        // "/home/ana", then, at npos, the whole path.
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (prefix.empty() || prefix == "/") continue;
        if (::mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && is_directory(prefix))) {
            const int err = errno == EEXIST ? ENOTDIR : errno;
            throw std::runtime_error("cannot create the music folder " + display_text(path) + ": " +
                                     std::strerror(err));
        }
    }
}
}  // namespace

std::string TUIPlayer::locate_music_directory() {
    const std::string user = login_name();
    const std::string home = home_directory();
    for (const std::string& candidate :
         {"/home/" + user + "/Musics", "/home/" + user + "/Music", home + "/Musics", home + "/Music"}) {
        if (is_directory(candidate)) return candidate;
    }
    const std::string fallback = home + "/Musics";
    create_directories(fallback);
    return fallback;
}
