#pragma once

// Files that ffmpeg makes for the tests, kept between the test processes of
// a build: ctest runs every test in a process of its own, and without this
// each one encoded the same fixtures again, seconds of CPU taken from the
// players of the tests beside it. An entry is named by what made it (the
// ffmpeg found on PATH, its arguments, or the bytes it decoded), so it is
// never stale; a test always gets a copy of its own to cut or pad.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "system/unique_fd.h"

// FNV-1a over the parts, each ended so that ("ab", "c") and ("a", "bc") differ.
class FixtureKey {
public:
    FixtureKey& add(std::string_view part) {
        for (const char c : part) mix(static_cast<unsigned char>(c));
        mix(0xFF);
        return *this;
    }
    FixtureKey& add(const std::vector<std::string>& parts) {
        for (const std::string& p : parts) add(p);
        return *this;
    }
    // The bytes of a file; false when it can't be read.
    bool add_file(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        if (!f) return false;
        char buf[65536];
        while (f.read(buf, sizeof buf) || f.gcount() > 0) add(std::string_view(buf, static_cast<std::size_t>(f.gcount())));
        return true;
    }
    std::string hex() const {
        char out[17];
        std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h_));
        return out;
    }

private:
    void mix(unsigned char c) {
        h_ ^= c;
        h_ *= 1099511628211ULL;
    }
    std::uint64_t h_ = 14695981039346656037ULL;
};

class FixtureCache {
public:
    // The folder the build names; none (every fixture made anew) without one,
    // or where it can't be made.
    FixtureCache() {
#ifdef ORVANE_TEST_FIXTURE_CACHE
        std::error_code ec;
        std::filesystem::create_directories(ORVANE_TEST_FIXTURE_CACHE, ec);
        if (!ec) dir_ = ORVANE_TEST_FIXTURE_CACHE;
#endif
    }
    bool enabled() const { return !dir_.empty(); }

    // A key that starts with the ffmpeg that will run: another build of it
    // may encode otherwise.
    FixtureKey key() const {
        FixtureKey k;
        k.add(ffmpeg_identity());
        return k;
    }

    // Holds the cache's lock for `key` until the result ends, so that tests
    // that start together make a fixture once while the others wait for it.
    UniqueFd lock(const FixtureKey& key) const {
        if (!enabled()) return {};
        UniqueFd fd(::open((dir_ + "/" + key.hex() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (fd) ::flock(fd.get(), LOCK_EX);
        return fd;
    }

    // Copies the entry for `key` to `path`; false when there is none.
    bool take(const FixtureKey& key, const std::string& path) const {
        if (!enabled()) return false;
        std::error_code ec;
        return std::filesystem::copy_file(entry(key), path, std::filesystem::copy_options::overwrite_existing, ec) &&
               !ec;
    }

    // Keeps a copy of `path` as the entry for `key`, whole or not at all.
    void keep(const FixtureKey& key, const std::string& path) const {
        if (!enabled()) return;
        const std::string staging = dir_ + "/.staging-" + std::to_string(::getpid()) + "-" + key.hex();
        std::error_code ec;
        if (std::filesystem::copy_file(path, staging, std::filesystem::copy_options::overwrite_existing, ec) && !ec)
            std::filesystem::rename(staging, entry(key), ec);
        if (ec) std::filesystem::remove(staging, ec);
    }

private:
    std::string entry(const FixtureKey& key) const { return dir_ + "/" + key.hex(); }

    // The first ffmpeg on PATH, as its path, size and time of change.
    static std::string ffmpeg_identity() {
        const char* path = std::getenv("PATH");
        std::string_view rest = path ? path : "/usr/bin:/bin";
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string folder(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            const std::string candidate = (folder.empty() ? "." : folder) + "/ffmpeg";
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
        }
        return "no ffmpeg";
    }

    std::string dir_;
};
