#pragma once

// The folder the current track's embedded picture is written to, so the
// desktop's widgets can load it by a file:// URL: only the user can read it,
// each picture is named by its content, and at most the current track's and
// the previous one's are kept.

#include <sys/types.h>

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
    // folder of ours) and empties it of pictures this program left there,
    // save those of another instance still running. Nothing when there is no
    // folder to be had: the desktop then gets no embedded picture.
    static std::optional<CoverStore> open(const CoverFolder& folder);

    CoverStore(CoverStore&&) noexcept = default;
    CoverStore& operator=(CoverStore&&) noexcept = default;
    ~CoverStore() { clear(); }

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

private:
    CoverStore(std::string folder, UniqueFd dir) : folder_(std::move(folder)), dir_(std::move(dir)) {}
    void push(std::string name);

    std::string folder_;
    UniqueFd dir_;
    std::array<std::string, 2> kept_{};  // file names: [0] the newest, [1] the one before; empty for none
};

// The name a picture of these bytes takes: the process id, the content's
// 128-bit hash in hex and the extension, such as "4242-0123...cdef.jpg".
std::string cover_file_name(pid_t pid, std::string_view bytes, std::string_view extension);
