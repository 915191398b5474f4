#pragma once

// The player's presence on the desktop's session bus, as a media player that
// media keys, playerctl and the desktop's now-playing widgets can drive: the
// interface's names and the rules for the values it takes and gives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view MPRIS_BUS_NAME = "org.mpris.MediaPlayer2.orvane";
inline constexpr const char* MPRIS_OBJECT_PATH = "/org/mpris/MediaPlayer2";
// Paths below /org/mpris are reserved for the interface's own special
// values, so the track ids live under a prefix of our own.
inline constexpr std::string_view MPRIS_TRACK_PATH_PREFIX = "/org/orvane/track/";
// The most messages handled in one frame, so that a flood of calls can't
// hold the screen still; the rest wait for the next frame.
inline constexpr int BUS_MESSAGES_PER_FRAME = 32;

// What the bus was last told about the properties that announce their
// changes, so each change goes out once.
struct BusSnapshot {
    int status = -1;  // 0 stopped, 1 paused, 2 playing
    int track = -1;
    int duration = -1;
    int volume = -1;
    bool has_tracks = false;
    bool can_seek = false;
    bool tagged = false;  // the current track's own tags had been read
};

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded, so any file name, valid UTF-8 or not, gives an ASCII URI.
std::string file_uri(std::string_view absolute_path);

// A time on the bus: whole microseconds, saturated rather than overflowed.
std::int64_t position_us(double seconds);

// Where Seek by `offset_us` from `from_seconds` goes: never below 0; past
// the end it is for the seek itself to move on.
double seek_target(double from_seconds, std::int64_t offset_us);

// Where SetPosition goes, or nothing when it names another track than
// `current_id` or a position outside 0 .. the track's length.
std::optional<double> set_position_target(std::string_view track_id, std::string_view current_id,
                                          std::int64_t position_us, int length_seconds);
