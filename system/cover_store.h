#pragma once

// The folder the current track's embedded picture is written to, so the
// desktop's widgets can load it by a file:// URL: only the user can read it,
// each picture is named by its content, and at most the current track's and
// the previous one's are kept.
//
// Instances share the folder, also from other PID namespaces (a container, a
// sandboxed terminal), where a pid tells nothing. So each takes an owner name
// of its own, random, made unique among the living by creating its lock
// file ".<owner>.lock" exclusively, and holds an flock on that file while
// its store lives; a start removes what owners whose lock is free left.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "system/unique_fd.h"

// Where the pictures go: $XDG_RUNTIME_DIR/orvane while the runtime folder is
// named (an absolute path); else $XDG_CACHE_HOME/orvane, else
// $HOME/.cache/orvane. The runtime folder is the session's and is never
// made here; the cache's folders are, where missing. `getenv` is the
// environment, a parameter for tests.
struct CoverFolder {
    std::string path;  // empty when there is nowhere to write
    bool make_parents = false;
};
CoverFolder cover_folder(const char* (*getenv)(const char*));

class CoverStore {
public:
    // Takes the folder (made 0700 where missing; refused when it is not a
    // folder of ours), locks an owner name in it, and empties it of the
    // pictures, temporaries and lock files of owners whose lock is free.
    // Nothing when there is no folder to be had: the desktop then gets no
    // embedded picture.
    static std::optional<CoverStore> open(const CoverFolder& folder);

    CoverStore(CoverStore&&) noexcept = default;
    CoverStore& operator=(CoverStore&& other) noexcept;
    ~CoverStore() { close(); }

    // Writes `bytes` (a picture, `extension` without the dot) under a name of
    // its content, through a temporary name renamed into place, mode 0600,
    // and returns its absolute path; the same picture again returns the same
    // path and writes nothing. Keeps it and the picture kept before it, and
    // removes what it kept before that. Empty when the write fails.
    std::string keep(std::string_view bytes, std::string_view extension);
    // The track shown has no picture of its own: the last one stays as the
    // previous track's, the one before it goes.
    void keep_none();
    // Removes every picture kept.
    void clear();

    const std::string& folder() const { return folder_; }
    // The name at the start of this instance's pictures.
    const std::string& owner() const { return owner_; }

private:
    CoverStore(std::string folder, UniqueFd dir, std::string owner, UniqueFd lock)
        : folder_(std::move(folder)), dir_(std::move(dir)), owner_(std::move(owner)), lock_(std::move(lock)) {}
    void push(std::string name);
    // Removes the pictures, then the lock file, while the lock is still held.
    void close();

    std::string folder_;
    UniqueFd dir_;
    std::string owner_;
    UniqueFd lock_;                      // open on ".<owner>.lock", locked
    std::array<std::string, 2> kept_{};  // file names: [0] the newest, [1] the one before; empty for none
};

// The name a picture of these bytes takes: the owner's name, the content's
// 128-bit hash in hex and the extension, such as "9f3c...41d2-0123...cdef.jpg".
std::string cover_file_name(std::string_view owner, std::string_view bytes, std::string_view extension);
