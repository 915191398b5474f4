#pragma once

// Shared set-up for the benchmarks and probes: a player built without its
// start-up sequence, a 20-track playlist, and the generated library tree.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/player.h"
#include "visuals/sample_buffer.h"
#include "tests/support/temp_dir.h"

namespace bench {

// A player with the given capabilities whose clock moves one frame per read,
// so every tick sees the dt of a steady 30 frames per second.
inline std::unique_ptr<TUIPlayer> make_player(Capabilities caps = {true, false, true}) {
    PlayerOptions o;
    o.caps = caps;
    o.start_up = false;
    o.clock = [t = 1.7e9]() mutable { return t += FRAME_DELAY; };
    return std::make_unique<TUIPlayer>(std::move(o));
}

// Twenty tracks with long, short and non-ASCII titles, in three folders.
inline std::vector<Track> sample_playlist(int duration = 245) {
    static const char* const titles[] = {
        "Intro",
        "A Very Long Song Title That Certainly Needs Cutting Down",
        "Café del Mar (Extended Sunset Mix)",
        "Nightfall",
        "Über den Wolken",
        "さくら (Acoustic)",
        "Track 07",
        "Ein Jahr im Leben eines Liedes, Teil Zwei",
        "Reprise",
        "Outro",
    };
    static const char* const folders[] = {"Kind of Blue", "Greatest Hits 1979–1989", "Local Library"};
    std::vector<Track> tracks;
    for (int i = 0; i < 20; ++i) {
        Track t;
        t.title = titles[i % 10];
        t.artist = folders[i % 3];
        t.path = "/tmp/music/" + t.artist + "/" + t.title + ".mp3";
        t.duration = duration + 17 * i;
        tracks.push_back(std::move(t));
    }
    return tracks;
}

// Mono samples of a three-tone chord whose loudness swells and fades, so that
// consecutive windows give different spectra and levels.
inline SampleBuffer chord_samples(double seconds) {
    SampleBuffer buf;
    const auto n = static_cast<std::size_t>(seconds * SAMPLE_RATE);
    for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / SAMPLE_RATE;
        const double env = 0.25 + 0.2 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
        const double v = std::sin(2.0 * std::numbers::pi * 110.0 * t) + 0.6 * std::sin(2.0 * std::numbers::pi * 440.0 * t) +
                         0.3 * std::sin(2.0 * std::numbers::pi * 3520.0 * t);
        *buf.extend(1) = static_cast<float>(env * v / 1.9);
    }
    return buf;
}

// The library tree: 50 artist folders holding 9 album folders each, 500
// folders in all, each with 20 files of which 10 are audio, in mixed case
// and every recognised extension, mp3 and FLAC the most. Sizes are sparse,
// so the tree costs almost no disk.
inline constexpr int TREE_ARTISTS = 50;
inline constexpr int TREE_ALBUMS_PER_ARTIST = 9;
inline constexpr int TREE_FILES_PER_FOLDER = 20;
inline constexpr int TREE_FOLDERS = TREE_ARTISTS * (1 + TREE_ALBUMS_PER_ARTIST);
inline constexpr int TREE_FILES = TREE_FOLDERS * TREE_FILES_PER_FOLDER;
inline constexpr int TREE_AUDIO_FILES = TREE_FILES / 2;

inline void fill_folder(const std::string& dir, int seed) {
    static const char* const audio_ext[] = {".mp3",  ".flac", ".wav", ".ogg", ".m4a", ".MP3", ".Flac",
                                            ".opus", ".mp3",  ".oga", ".aif", ".Aiff", ".aac", ".mp3",
                                            ".wv",   ".APE",  ".wma", ".mka", ".webm", ".flac"};
    static const char* const other_ext[] = {".jpg", ".txt", ".nfo", ".cue", ".log", ".png", ".m3u", ".pdf", ".JPG", ".db"};
    for (int f = 0; f < TREE_FILES_PER_FOLDER; ++f) {
        const int slot = f / 2;
        const bool audio = f % 2 == 0;
        std::string name = std::to_string(100 + slot).substr(1) + " - Song number " + std::to_string(seed * 31 + f);
        name += audio ? audio_ext[(seed + slot) % std::size(audio_ext)] : other_ext[slot];
        const std::string path = dir + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + path);
        const off_t size = audio ? static_cast<off_t>(2'000'000 + 97'003 * ((seed + f) % 60)) : 4096;
        const int rc = ::ftruncate(fd, size);
        ::close(fd);
        if (rc != 0) throw std::runtime_error("cannot size " + path);
    }
}

inline void generate_tree(const std::string& root) {
    std::filesystem::create_directories(root);
    int seed = 0;
    for (int a = 0; a < TREE_ARTISTS; ++a) {
        const std::string artist = root + "/Artist " + std::to_string(a);
        std::filesystem::create_directory(artist);
        fill_folder(artist, seed++);
        for (int b = 0; b < TREE_ALBUMS_PER_ARTIST; ++b) {
            const std::string album = artist + "/Album " + std::to_string(b);
            std::filesystem::create_directory(album);
            fill_folder(album, seed++);
        }
    }
}


}  // namespace bench
