#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/mpris_rules.h"
#include "app/player.h"
#include "library/audio_formats.h"
#include "library/tag_reader.h"
#include "library/track_tags.h"
#include "system/bus_connection.h"
#include "system/cover_store.h"
#include "system/display_text.h"

namespace {
constexpr const char* ROOT_INTERFACE = "org.mpris.MediaPlayer2";
constexpr const char* PLAYER_INTERFACE = "org.mpris.MediaPlayer2.Player";

enum PlaybackStatus { STOPPED, PAUSED, PLAYING };
constexpr const char* STATUS_NAMES[] = {"Stopped", "Paused", "Playing"};

int playback_status(const TUIPlayer& p) {
    if (p.tracks.empty() || p.is_stopped) return STOPPED;
    return p.is_playing ? PLAYING : PAUSED;
}

BusSnapshot snapshot_of(const TUIPlayer& p) {
    BusSnapshot s;
    s.status = playback_status(p);
    s.has_tracks = !p.tracks.empty();
    if (s.has_tracks) {
        s.track = p.current_track_idx;
        s.duration = track_length(p.tracks[static_cast<std::size_t>(p.current_track_idx)]);
    }
    s.volume = p.volume;
    s.can_seek = p.can_seek();
    s.tagged = p.track_tags.has_value();
    return s;
}

void rethrow_bus_error(TUIPlayer& p) {
    if (p.bus_error) std::rethrow_exception(std::exchange(p.bus_error, nullptr));
}

// sd-bus is C, so no exception may unwind through it: one thrown by the
// player is kept, and thrown again once sd-bus has returned to the loop.
template <typename F>
int guarded(void* userdata, F&& body) noexcept {
    TUIPlayer& p = *static_cast<TUIPlayer*>(userdata);
    try {
        return body(p);
    } catch (...) {
        if (!p.bus_error) p.bus_error = std::current_exception();
        return -EIO;
    }
}

// A method call is answered at once and acts at the next frame's start,
// as a key does (see run_bus_calls); poll_bus makes room before each message.
int queued(sd_bus_message* message, void* userdata, const BusCall& call) {
    return guarded(userdata, [&](TUIPlayer& p) {
        p.bus_calls.push(call);
        return sd_bus_reply_method_return(message, "");
    });
}

int method_ignored(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, ""); }

// Read at the next frame's start, where the loop ends before anything else.
int method_quit(sd_bus_message* call, void* userdata, sd_bus_error*) {
    return guarded(userdata, [&](TUIPlayer& p) {
        p.bus_quit_requested = true;
        return sd_bus_reply_method_return(call, "");
    });
}
int method_play_pause(sd_bus_message* call, void* userdata, sd_bus_error*) {
    return queued(call, userdata, BusCall::of(BusCall::Kind::play_pause));
}
int method_play(sd_bus_message* call, void* userdata, sd_bus_error*) {
    return queued(call, userdata, BusCall::of(BusCall::Kind::play));
}
int method_pause(sd_bus_message* call, void* userdata, sd_bus_error*) {
    return queued(call, userdata, BusCall::of(BusCall::Kind::pause));
}
int method_next(sd_bus_message* call, void* userdata, sd_bus_error*) {
    return queued(call, userdata, BusCall::of(BusCall::Kind::step, 1));
}
int method_previous(sd_bus_message* call, void* userdata, sd_bus_error*) {
    return queued(call, userdata, BusCall::of(BusCall::Kind::step, -1));
}
int method_stop(sd_bus_message* call, void* userdata, sd_bus_error*) {
    return queued(call, userdata, BusCall::of(BusCall::Kind::stop));
}

std::string track_id_of(const TUIPlayer& p) {
    return std::string(MPRIS_TRACK_PATH_PREFIX) + std::to_string(p.current_track_idx);
}

// Seek moves from where the clock is, or from where a seek already asked
// for in this frame will put it, so a burst of them adds up.
void ask_seek(TUIPlayer& p, std::int64_t offset_us) {
    if (p.can_seek()) p.queue_seek(seek_target(p.queued_seek.value_or(p.track_elapsed), offset_us));
}

void ask_position(TUIPlayer& p, std::string_view track_id, std::int64_t wanted_us) {
    if (!p.can_seek()) return;
    const Track& track = p.tracks[static_cast<std::size_t>(p.current_track_idx)];
    if (const auto target = set_position_target(track_id, track_id_of(p), wanted_us, track_length(track)))
        p.queue_seek(*target);
}

// A seek goes to the frame's one queued seek at once, so that Position reads
// where the clock is about to be; behind another call, which may change the
// track or the clock, it waits its turn and is worked out then.
int method_seek(sd_bus_message* call, void* userdata, sd_bus_error*) {
    return guarded(userdata, [&](TUIPlayer& p) {
        std::int64_t offset_us = 0;
        const int r = sd_bus_message_read_basic(call, 'x', &offset_us);
        if (r < 0) return r;
        if (p.bus_calls.empty())
            ask_seek(p, offset_us);
        else
            p.bus_calls.push(BusCall::of(BusCall::Kind::seek, 0, offset_us));
        return sd_bus_reply_method_return(call, "");
    });
}

int method_set_position(sd_bus_message* call, void* userdata, sd_bus_error*) {
    return guarded(userdata, [&](TUIPlayer& p) {
        const char* track_id = nullptr;
        std::int64_t wanted_us = 0;
        const int r = sd_bus_message_read(call, "ox", &track_id, &wanted_us);
        if (r < 0) return r;
        if (p.bus_calls.empty())
            ask_position(p, track_id, wanted_us);
        else
            p.bus_calls.push(BusCall::set_position(track_id, wanted_us));
        return sd_bus_reply_method_return(call, "");
    });
}

int append_bool(sd_bus_message* reply, bool value) {
    const int b = value;  // D-Bus booleans travel as 32 bits
    return sd_bus_message_append_basic(reply, 'b', &b);
}

int get_true(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return append_bool(reply, true);
}
int get_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return append_bool(reply, false);
}
int get_one(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    const double rate = 1.0;
    return sd_bus_message_append_basic(reply, 'd', &rate);
}
int get_identity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append_basic(reply, 's', "Orvane");
}
int get_uri_schemes(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 1u, "file");
}
int get_mime_types(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (auto format = AUDIO_FORMATS.begin(); format != AUDIO_FORMATS.end(); ++format) {
        if (r < 0) return r;
        // .aif and .aiff, .ogg and .oga: one type, named once.
        const auto same_type = [&](const AudioFormat& other) { return other.mime_type == format->mime_type; };
        if (std::any_of(AUDIO_FORMATS.begin(), format, same_type)) continue;
        const std::string type(format->mime_type);
        r = sd_bus_message_append_basic(reply, 's', type.c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}
int get_loop_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append_basic(reply, 's', "Playlist");  // the playlist wraps
}

int get_can_go(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
               sd_bus_error*) {
    return append_bool(reply, !static_cast<const TUIPlayer*>(userdata)->tracks.empty());
}

int get_playback_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
    const char* status = STATUS_NAMES[playback_status(*static_cast<const TUIPlayer*>(userdata))];
    return sd_bus_message_append_basic(reply, 's', status);
}

// A seek asked for and not yet done is where the clock is about to be.
int get_position(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                 sd_bus_error*) {
    const auto& p = *static_cast<const TUIPlayer*>(userdata);
    const std::int64_t us = position_us(p.queued_seek.value_or(p.track_elapsed));
    return sd_bus_message_append_basic(reply, 'x', &us);
}

int get_can_seek(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                 sd_bus_error*) {
    return append_bool(reply, static_cast<const TUIPlayer*>(userdata)->can_seek());
}

int get_desktop_entry(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append_basic(reply, 's', "orvane");
}

// While muted this is the volume that unmuting returns to; one written and
// not yet set is the volume about to be.
int get_volume(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
               sd_bus_error*) {
    const auto& p = *static_cast<const TUIPlayer*>(userdata);
    const double fraction = p.queued_volume.value_or(p.volume) / 100.0;
    return sd_bus_message_append_basic(reply, 'd', &fraction);
}

// Through set_volume at the next frame's start, as the keys go, so the
// audio layer follows; the last write of a frame is the one set. A write
// while muted keeps the mute, as W and S do.
int set_volume(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata,
               sd_bus_error* error) {
    return guarded(userdata, [&](TUIPlayer& p) {
        double fraction = 0.0;
        const int r = sd_bus_message_read_basic(value, 'd', &fraction);
        if (r < 0) return r;
        if (std::isnan(fraction)) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Volume is not a number");
        p.queued_volume = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 100.0));
        return 0;
    });
}

int append_file_url(sd_bus_message* reply, const char* key, const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    const std::string url = file_uri(ec ? path : absolute.native());
    return sd_bus_message_append(reply, "{sv}", key, "s", url.c_str());
}

int append_text(sd_bus_message* reply, const char* key, const std::string& text) {
    return sd_bus_message_append(reply, "{sv}", key, "s", text.c_str());
}

int append_number(sd_bus_message* reply, const char* key, int number) {
    return sd_bus_message_append(reply, "{sv}", key, "i", number);
}

int append_list(sd_bus_message* reply, const char* key, const std::vector<std::string>& list) {
    int r = sd_bus_message_open_container(reply, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(reply, 's', key);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "as");
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "s");
    for (auto item = list.begin(); r >= 0 && item != list.end(); ++item)
        r = sd_bus_message_append_basic(reply, 's', item->c_str());
    for (int level = 0; r >= 0 && level < 3; ++level) r = sd_bus_message_close_container(reply);
    return r;
}

// What the file's tags say, once read, where they say it: a field the file
// lacks is left out, and the title and artist fall back to the file name and
// the folder. Every string is valid UTF-8 (through the screen's display
// filter, here or when the tags were read) and the URLs are ASCII by
// construction. Nothing here reads a file: the tags were read off the frames.
int get_metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                 sd_bus_error*) {
    return guarded(userdata, [&](TUIPlayer& p) {
        int r = sd_bus_message_open_container(reply, 'a', "{sv}");
        if (r < 0 || p.tracks.empty()) return r < 0 ? r : sd_bus_message_close_container(reply);
        const Track& track = p.tracks[static_cast<std::size_t>(p.current_track_idx)];
        static const TrackTags untagged;
        const TrackTags& tags = p.track_tags ? *p.track_tags : untagged;
        const std::string track_id = track_id_of(p);
        const std::int64_t length_us = static_cast<std::int64_t>(track_length(track)) * 1'000'000;
        r = sd_bus_message_append(reply, "{sv}{sv}", "mpris:trackid", "o", track_id.c_str(), "mpris:length", "x",
                                  length_us);
        if (r >= 0) r = append_text(reply, "xesam:title", tags.title.empty() ? display_text(track.title) : tags.title);
        if (r >= 0)
            r = append_list(reply, "xesam:artist",
                            tags.artists.empty() ? std::vector<std::string>{display_text(track.artist)} : tags.artists);
        if (r >= 0 && !tags.album.empty()) r = append_text(reply, "xesam:album", tags.album);
        if (r >= 0 && !tags.album_artists.empty()) r = append_list(reply, "xesam:albumArtist", tags.album_artists);
        if (r >= 0 && !tags.genres.empty()) r = append_list(reply, "xesam:genre", tags.genres);
        if (r >= 0 && tags.track_number > 0) r = append_number(reply, "xesam:trackNumber", tags.track_number);
        if (r >= 0 && tags.disc_number > 0) r = append_number(reply, "xesam:discNumber", tags.disc_number);
        if (r >= 0 && !tags.content_created.empty()) r = append_text(reply, "xesam:contentCreated", tags.content_created);
        if (r >= 0 && !track.path.empty()) r = append_file_url(reply, "xesam:url", track.path);
        // The file's own picture, else the folder's; sent only where there is
        // one, so no widget keeps the cover of the track before.
        const std::string& art = tags.art_path.empty() ? track.cover : tags.art_path;
        if (r >= 0 && !art.empty()) r = append_file_url(reply, "mpris:artUrl", art);
        return r < 0 ? r : sd_bus_message_close_container(reply);
    });
}

// True when a RequestName reply made us the name's owner.
bool name_granted(sd_bus_message* reply) {
    std::uint32_t result = 0;
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read_basic(reply, 'u', &result) < 0)
        return false;
    return result == 1 || result == 4;  // the primary owner, now or already
}

int on_instance_name_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    // Without a name no client can find us: the connection is dropped.
    if (!name_granted(reply)) static_cast<TUIPlayer*>(userdata)->bus_rejected = true;
    return 0;
}

int on_name_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    if (name_granted(reply)) return 0;
    // Taken, by another instance most likely: each instance has a name of its own.
    return guarded(userdata, [&](TUIPlayer& p) {
        const std::string name = std::string(MPRIS_BUS_NAME) + ".instance" + std::to_string(::getpid());
        if (sd_bus_request_name_async(sd_bus_message_get_bus(reply), nullptr, name.c_str(), 0, on_instance_name_reply,
                                      &p) < 0)
            p.bus_rejected = true;
        return 0;
    });
}

constexpr auto CONST = SD_BUS_VTABLE_PROPERTY_CONST;
constexpr auto CHANGES = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;

const sd_bus_vtable ROOT_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Raise", "", "", method_ignored, 0),
    SD_BUS_METHOD("Quit", "", "", method_quit, 0),
    SD_BUS_PROPERTY("CanQuit", "b", get_true, 0, CONST),
    SD_BUS_PROPERTY("CanRaise", "b", get_false, 0, CONST),
    SD_BUS_PROPERTY("HasTrackList", "b", get_false, 0, CONST),
    SD_BUS_PROPERTY("Identity", "s", get_identity, 0, CONST),
    SD_BUS_PROPERTY("DesktopEntry", "s", get_desktop_entry, 0, CONST),
    SD_BUS_PROPERTY("SupportedUriSchemes", "as", get_uri_schemes, 0, CONST),
    SD_BUS_PROPERTY("SupportedMimeTypes", "as", get_mime_types, 0, CONST),
    SD_BUS_VTABLE_END,
};

// The player plays only its own playlist, so OpenUri is answered and does nothing.
const sd_bus_vtable PLAYER_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Next", "", "", method_next, 0),
    SD_BUS_METHOD("Previous", "", "", method_previous, 0),
    SD_BUS_METHOD("Pause", "", "", method_pause, 0),
    SD_BUS_METHOD("PlayPause", "", "", method_play_pause, 0),
    SD_BUS_METHOD("Stop", "", "", method_stop, 0),
    SD_BUS_METHOD("Play", "", "", method_play, 0),
    SD_BUS_METHOD("Seek", "x", "", method_seek, 0),
    SD_BUS_METHOD("SetPosition", "ox", "", method_set_position, 0),
    SD_BUS_METHOD("OpenUri", "s", "", method_ignored, 0),
    SD_BUS_SIGNAL("Seeked", "x", 0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", get_playback_status, 0, CHANGES),
    SD_BUS_PROPERTY("LoopStatus", "s", get_loop_status, 0, CONST),
    SD_BUS_PROPERTY("Rate", "d", get_one, 0, CONST),
    SD_BUS_PROPERTY("Shuffle", "b", get_false, 0, CONST),
    SD_BUS_PROPERTY("Metadata", "a{sv}", get_metadata, 0, CHANGES),
    SD_BUS_WRITABLE_PROPERTY("Volume", "d", get_volume, set_volume, 0, CHANGES),
    SD_BUS_PROPERTY("Position", "x", get_position, 0, 0),  // read when wanted, never announced
    SD_BUS_PROPERTY("MinimumRate", "d", get_one, 0, CONST),
    SD_BUS_PROPERTY("MaximumRate", "d", get_one, 0, CONST),
    SD_BUS_PROPERTY("CanGoNext", "b", get_can_go, 0, CHANGES),
    SD_BUS_PROPERTY("CanGoPrevious", "b", get_can_go, 0, CHANGES),
    SD_BUS_PROPERTY("CanPlay", "b", get_can_go, 0, CHANGES),
    SD_BUS_PROPERTY("CanPause", "b", get_can_go, 0, CHANGES),
    SD_BUS_PROPERTY("CanSeek", "b", get_can_seek, 0, CHANGES),
    SD_BUS_PROPERTY("CanControl", "b", get_true, 0, CONST),
    SD_BUS_VTABLE_END,
};
}  // namespace

void TUIPlayer::connect_bus() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return;
    BusConnection connection(raw, sd_bus_get_fd(raw));
    if (connection.fd() < 0) return;
    // Nothing here waits for the daemon: the greeting and the name are
    // answered through the loop, so a daemon that never answers costs the
    // player nothing, and clients find the name a few frames in.
    if (sd_bus_add_object_vtable(raw, nullptr, MPRIS_OBJECT_PATH, ROOT_INTERFACE, ROOT_VTABLE, this) < 0 ||
        sd_bus_add_object_vtable(raw, nullptr, MPRIS_OBJECT_PATH, PLAYER_INTERFACE, PLAYER_VTABLE, this) < 0 ||
        sd_bus_request_name_async(raw, nullptr, std::string(MPRIS_BUS_NAME).c_str(), 0, on_name_reply, this) < 0)
        return;
    bus = std::move(connection);
    // The pictures are for the desktop alone: without a bus none is written.
    tag_reader.emplace(CoverStore::open(cover_folder([](const char* name) -> const char* {
        return std::getenv(name);
    })));
    bus_sent = snapshot_of(*this);
    bus_rejected = false;
    note_bus_output();
}

bool TUIPlayer::poll_bus(bool waiting) {
    if (bus_quit_requested) return false;
    if (!bus || (!waiting && !bus_backlog)) return true;
    bus_backlog = true;
    // A full queue of calls leaves the rest with sd-bus until the frame has done them.
    for (int i = 0; i < BUS_MESSAGES_PER_FRAME && !bus_calls.full(); ++i) {
        const int r = sd_bus_process(bus.get(), nullptr);
        rethrow_bus_error(*this);
        if (bus_quit_requested) return false;
        if (r < 0 || bus_rejected) {
            // The bus went away: the player plays on without it.
            disconnect_bus();
            return true;
        }
        if (r == 0) {
            bus_backlog = false;
            break;
        }
    }
    note_bus_output();
    return true;
}

void TUIPlayer::run_bus_calls() {
    for (const BusCall& call : bus_calls) {
        switch (call.kind) {
            case BusCall::Kind::play_pause:
                toggle_play();
                break;
            case BusCall::Kind::play:
                if (!is_playing) toggle_play();
                break;
            case BusCall::Kind::pause:
                if (is_playing) toggle_play();
                break;
            case BusCall::Kind::stop:
                stop_track();
                break;
            case BusCall::Kind::step:
                // As that many Next or Previous presses, with one load.
                if (call.steps != 0) travel = call.steps > 0 ? 1 : -1;
                step_track(call.steps);
                break;
            case BusCall::Kind::seek:
                ask_seek(*this, call.us);
                break;
            case BusCall::Kind::set_position:
                if (!call.foreign_id) ask_position(*this, call.track_id(), call.us);
                break;
        }
    }
    bus_calls.clear();
    if (const std::optional<int> wanted = std::exchange(queued_volume, std::nullopt)) set_volume(*wanted);
}

void TUIPlayer::publish_bus_changes() {
    if (!bus) {
        clock_jumped = false;
        return;
    }
    follow_track_tags();
    const BusSnapshot now = snapshot_of(*this);
    const char* changed[10];
    std::size_t n = 0;
    if (now.status != bus_sent.status) changed[n++] = "PlaybackStatus";
    if (now.track != bus_sent.track || now.duration != bus_sent.duration || now.tagged != bus_sent.tagged)
        changed[n++] = "Metadata";
    if (now.volume != bus_sent.volume) changed[n++] = "Volume";
    if (now.has_tracks != bus_sent.has_tracks)
        for (const char* name : {"CanGoNext", "CanGoPrevious", "CanPlay", "CanPause"}) changed[n++] = name;
    if (now.can_seek != bus_sent.can_seek) changed[n++] = "CanSeek";
    if (std::exchange(clock_jumped, false)) {
        const std::int64_t us = position_us(track_elapsed);
        const int r = sd_bus_emit_signal(bus.get(), MPRIS_OBJECT_PATH, PLAYER_INTERFACE, "Seeked", "x", us);
        rethrow_bus_error(*this);
        if (r < 0 && sd_bus_is_open(bus.get()) <= 0) {
            disconnect_bus();
            return;
        }
    }
    if (n == 0) {
        note_bus_output();
        return;
    }
    changed[n] = nullptr;
    bus_sent = now;
    const int r = sd_bus_emit_properties_changed_strv(bus.get(), MPRIS_OBJECT_PATH, PLAYER_INTERFACE,
                                                      const_cast<char**>(changed));
    rethrow_bus_error(*this);
    if (r < 0 && sd_bus_is_open(bus.get()) <= 0)
        disconnect_bus();
    else
        note_bus_output();
}

void TUIPlayer::note_bus_output() {
    const int events = sd_bus_get_events(bus.get());
    bus_output_pending = events > 0 && (events & POLLOUT);
}

void TUIPlayer::follow_track_tags() {
    if (!tag_reader || tracks.empty()) return;
    // Until the new track's tags come, the bus says what its file name says.
    if (tags_asked_for != current_track_idx) {
        tags_asked_for = current_track_idx;
        track_tags.reset();
        tag_reader->ask(static_cast<std::size_t>(current_track_idx),
                        tracks[static_cast<std::size_t>(current_track_idx)].path);
    }
    tag_reader->take([this](std::size_t index, TrackTags tags) {
        if (static_cast<int>(index) == current_track_idx) track_tags = std::move(tags);
    });
}

void TUIPlayer::disconnect_bus() {
    // What was asked before the bus went away is still done. The pictures
    // written for the desktop go with it, at every shutdown too.
    tag_reader.reset();
    track_tags.reset();
    tags_asked_for = -1;
    bus.reset();
    bus_backlog = false;
    bus_output_pending = false;
}
