#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

#include "system/unique_fd.h"

// Tells the empty-library loop when a rescan is worth its walk: inotify
// watches on the music folder and on every folder below it, folders created
// or moved in later watched as they appear. Nothing here ever waits.
//
// Any event stirs the folder, and the rescan is due once it has settled:
// nothing created, written or moved below it for SETTLE_QUIET, or SETTLE_CAP
// after the first stir while a copy goes on. An album copied in a file at a
// time is then found whole, where a scan at its first file would end the
// watch with the rest unseen; a file renamed in whole waits SETTLE_QUIET.
//
// Once a second, as a safety net for what inotify never reports (a network
// file system) or drops (a full queue), every watched folder's times are
// looked up, and a folder whose entries or permissions changed stirs the
// folder too: a few hundred lookups, where walking a tree of thousands of
// files every second would cost more than all the frames together. A look
// once a second can't tell a quiet 0.3 s, so it starts a settle but never
// prolongs one. Where inotify can't be had, or the tree holds more folders
// than `max_watches` or the system's watch limit allows, the watch is
// inactive and a rescan is due every time, with nothing to settle on.
class FolderWatch {
public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds SAFETY_CHECK{1};
    static constexpr std::chrono::milliseconds SETTLE_QUIET{300};
    static constexpr std::chrono::seconds SETTLE_CAP{5};

    FolderWatch(std::string root, std::size_t max_watches, Time now);
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool active() const { return static_cast<bool>(fd_); }

    // Reads the events that wait; true when a rescan is due now. The first
    // call is always due, for whatever arrived before the watch began.
    bool rescan_due(Time now);

private:
    void watch_tree(const std::string& top);
    bool watch_folder(const std::string& path, bool is_root);
    void read_events(bool& stirred);
    void stir(Time now);
    bool any_folder_changed();
    void lose_root();
    void give_up();

    std::string root_;
    std::size_t max_watches_;
    UniqueFd fd_;
    struct Folder {
        std::string path;
        timespec modified{};  // entries added or removed
        timespec changed{};   // that, or its permissions
    };
    std::unordered_map<int, Folder> folders_;  // by watch descriptor
    int root_wd_ = -1;                              // -1 while the music folder is missing
    Time last_check_;
    bool first_ = true;
    bool settling_ = false;
    Time first_stir_{};
    Time last_stir_{};
};
