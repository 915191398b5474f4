#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "app/unique_fd.h"

// Tells the empty-library loop when a rescan is worth its walk: inotify
// watches on the music folder and on every folder below it, folders created
// or moved in later watched as they appear. Nothing here ever waits.
//
// A rescan is due after any event, and once a second regardless, for what
// inotify never reports (a network file system) or drops (a full queue).
// Where inotify can't be had, or the tree holds more folders than
// `max_watches` or the system's watch limit allows, the watch is inactive
// and a rescan is due every time.
class FolderWatch {
public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds SAFETY_RESCAN{1};

    FolderWatch(std::string root, std::size_t max_watches, Time now);
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool active() const { return static_cast<bool>(fd_); }
    std::size_t watched_folders() const { return folders_.size(); }

    // Reads the events that wait; true when a rescan is due now. The first
    // call is always due, for whatever arrived before the watch began.
    bool rescan_due(Time now);

private:
    void watch_tree(const std::string& top);
    bool watch_folder(const std::string& path, bool is_root);
    void read_events(bool& changed);
    void lose_root();
    void give_up();

    std::string root_;
    std::size_t max_watches_;
    UniqueFd fd_;
    std::unordered_map<int, std::string> folders_;  // watch descriptor -> path
    int root_wd_ = -1;                              // -1 while the music folder is missing
    Time last_rescan_;
    bool first_ = true;
};
