// The real player on a private session bus, driven by the real playerctl,
// busctl and dbus-send, with SDL's disk audio driver: what a desktop's media
// keys and widgets do reaches the transport, the screen and the sound.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/disk_audio_session.h"
#include "support/session_bus.h"

namespace {

const std::string BUS_NAME = "org.mpris.MediaPlayer2.orvane";
const std::string OBJECT = "/org/mpris/MediaPlayer2";
const std::string ROOT = "org.mpris.MediaPlayer2";
const std::string PLAYER = "org.mpris.MediaPlayer2.Player";
// U+FFFD in UTF-8. The player shows and sends it in place of each byte or character it will not
// pass on, so the expected titles and artists below are built from it.
const std::string FFFD = "\xEF\xBF\xBD";

// Complete frames written after output position `mark`, colours removed.
std::vector<std::string> frames_since(const std::string& raw, std::size_t mark) {
    // Output is cut at each cursor-home sequence. What stands between `mark` and the first of them
    // is the tail of a frame begun earlier, and it is dropped.
    std::vector<std::string> frames;
    std::size_t pos = raw.find(HOME_CURSOR, mark);
    while (pos != std::string::npos) {
        const std::size_t next = raw.find(HOME_CURSOR, pos + HOME_CURSOR.size());
        // The last piece has no following cursor-home, so it runs to the end of what has been read
        // and may still be growing.
        const std::size_t end = next == std::string::npos ? raw.size() : next;
        const std::string_view f(raw.data() + pos + HOME_CURSOR.size(), end - pos - HOME_CURSOR.size());
        // The bottom corner of a panel tells a drawn frame from one still arriving. A piece
        // without it is left out, so callers never look for a row in half a screen.
        if (f.find("╯") != std::string_view::npos) frames.push_back(without_sgr(f));
        pos = next;
    }
    return frames;
}

// The second complete frame begun after everything read so far: a call
// answered before now has acted on it, since the loop acts before it draws.
std::string frame_after_now(PtySession& s, double timeout_s = 3) {
    // Taken before any further reading, so that the frames counted below all start after the
    // output the test already has.
    const std::size_t mark = s.raw_output().size();
    std::string found;
    s.read_until(
        [&](const std::string& raw) {
            const auto frames = frames_since(raw, mark);
            // The first frame past the mark may have been drawn before the call acted and merely
            // not been read yet. The one after it was drawn later, so it shows the result.
            if (frames.size() < 2) return false;
            found = frames[1];
            return true;
        },
        timeout_s);
    // Still empty if two frames did not come in time. The checks on it then fail on a missing
    // badge or an empty row, with no separate error here.
    return found;
}

// A row of the now-playing panel, such as "Track  : ", up to its border.
std::string panel_value(const std::string& frame, const std::string& label) {
    // A missing label gives an empty value, the same as an empty row, so a comparison with the
    // expected text fails instead of throwing.
    const std::size_t at = frame.find(label);
    if (at == std::string::npos) return {};
    const std::size_t start = at + label.size();
    // Without a closing border `find` returns npos and the length becomes huge, which `substr`
    // cuts to the rest of the frame. With one, "Track  : a     │" gives "a" and its padding, which
    // the loop below strips.
    std::string v = frame.substr(start, frame.find("│", start) - start);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
}

// A tone of `seconds` at `first` amplitude, then `then_seconds` at `then`.
void write_two_level_tone(const PlayerHome& h, const std::string& path, double seconds, double first,
                          double then_seconds, double then) {
    // The parts are written outside the music folder, so they do not turn up as tracks of their
    // own.
    const std::string a = h.root / "part_a.wav";
    const std::string b = h.root / "part_b.wav";
    write_tone_wav(a, 440, seconds, first);
    write_tone_wav(b, 440, then_seconds, then);
    // A fatal assertion returns from this function only. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that a failed sox run stops the test too.
    ASSERT_EQ(run_quiet({"sox", a, b, path}), 0);
}

// A negative number is no wait status, so it is refused before the macros take it apart. A death
// by signal fails WIFEXITED, and a nonzero exit code fails the last check.
bool exited_cleanly(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A private bus, a home with a music folder and the player on both.
class Mpris : public ::testing::Test {
protected:
    // Built afresh on each call, so a test can change its copy, as the one that replaces PATH
    // does, without touching the others.
    std::map<std::string, std::string> env() const {
        auto e = disk_audio_env(h);
        e["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        return e;
    }
    // Starts the player and waits until clients can find it.
    void start(PtyOptions o = {}) {
        // The frame comes first and the bus name second: a screen that is up does not prove that
        // clients can reach the player yet, and each client call below needs the name.
        s = start_player(env(), o);
        ASSERT_TRUE(wait_frame(*s, shows("╯"), 10)) << "no frame";
        ASSERT_TRUE(wait_for_name({s.get()}, bus, BUS_NAME)) << "the player did not take its name";
    }
    ClientResult client(const std::vector<std::string>& args) { return run_client(*s, bus, args); }
    // Names the player with -p, so playerctl talks to this one even when a second instance is on
    // the same bus.
    ClientResult playerctl(const std::vector<std::string>& args) {
        std::vector<std::string> full = {"playerctl", "-p", "orvane"};
        full.insert(full.end(), args.begin(), args.end());
        return client(full);
    }
    std::string status() { return first_line(playerctl({"status"}).out); }
    std::string volume_property() {
        return first_line(client({"busctl", "--user", "get-property", BUS_NAME, OBJECT, PLAYER, "Volume"}).out);
    }
    std::string frame() { return last_complete_frame(s->raw_output()); }

    // Members are destroyed in reverse order, so the session goes first, then the bus, then the
    // home with its files. Moving `s` up would take the bus and the folder away from a player that
    // may still be running after a failed assertion.
    PlayerHome h;
    PrivateSessionBus bus;
    std::unique_ptr<PtySession> s;
};

// ---- The transport ------------------------------------------------------

TEST_F(Mpris, MethodsDriveTheTransportAsTheKeysDo) {
    // Each track has its own level, so the recording tells which one plays: a at 0.2, b at 0.4 and
    // then 0.1, c at 0.3. The names give the playlist order a, b, c that the steps rely on.
    const std::string band = h.music + "/Band";
    std::filesystem::create_directories(band);
    write_tone_wav(band + "/a.wav", 440, 20, 0.2);
    // Loud for its first 2 s, then quiet, so the sound tells a restart from a resume.
    ASSERT_NO_FATAL_FAILURE(write_two_level_tone(h, band + "/b.wav", 2, 0.4, 18, 0.1));
    write_tone_wav(band + "/c.wav", 440, 20, 0.3);
    ASSERT_NO_FATAL_FAILURE(start());

    struct Step {
        const char* command;  // for playerctl; empty: let it play on
        const char* badge;
        const char* title;
        const char* status;  // PlaybackStatus afterwards
        double amplitude;    // of what is heard afterwards at 70 %; 0 silence, -1 not measured
        double hold;
        const char* clock = nullptr;  // the timer's elapsed part, where it is known
    };
    // The steps form one session: each starts in the state the one before left, so a row cannot be
    // moved or removed alone. The first sends nothing and checks the state at start.
    const Step steps[] = {
        {"", "[PAUSED]", "a", "Paused", 0, 0.3, "00:00"},
        {"play", "[PLAYING]", "a", "Playing", 0.2, 0.4},
        {"play", "[PLAYING]", "a", "Playing", 0.2, 0.4},  // already playing: no toggle
        {"pause", "[PAUSED]", "a", "Paused", 0, 0.3},
        {"pause", "[PAUSED]", "a", "Paused", 0, 0.3},  // already paused: no toggle
        {"play-pause", "[PLAYING]", "a", "Playing", 0.2, 0.4},
        {"play-pause", "[PAUSED]", "a", "Paused", 0, 0.3},
        {"play-pause", "[PLAYING]", "a", "Playing", 0.2, 0.4},
        {"previous", "[PLAYING]", "c", "Playing", 0.3, 0.4},  // the first's previous is the last
        {"next", "[PLAYING]", "a", "Playing", 0.2, 0.4},      // the last's next is the first
        {"next", "[PLAYING]", "b", "Playing", 0.4, 0.4},
        {"", "[PLAYING]", "b", "Playing", -1, 2.0},  // on into b's quiet part
        {"stop", "[PAUSED]", "b", "Stopped", 0, 0.3, "00:00"},
        {"play", "[PLAYING]", "b", "Playing", 0.4, 0.4},  // from the start: loud again
        {"", "[PLAYING]", "b", "Playing", -1, 2.0},
        {"stop", "[PAUSED]", "b", "Stopped", 0, 0.3, "00:00"},
        {"play-pause", "[PLAYING]", "b", "Playing", 0.4, 0.4},
    };
    for (const Step& step : steps) {
        const std::string what = std::string("'") + step.command + "' ";
        // An empty command only lets time pass. The same checks still run, which shows that
        // nothing changes by itself.
        if (*step.command) {
            ASSERT_EQ(playerctl({step.command}).status, 0) << what;
        }
        // Taken after the call was answered, so this frame shows the command's effect and not the
        // state before it.
        const std::string f = frame_after_now(*s);
        EXPECT_TRUE(has(f, step.badge)) << what << "should show " << step.badge;
        EXPECT_EQ(panel_value(f, "Track  : "), step.title) << what;
        if (step.clock) {
            // The row reads like "00:00 / 00:20", and its first five characters are the elapsed
            // part.
            EXPECT_EQ(panel_value(f, "Time   : ").substr(0, 5), step.clock) << what;
        }
        EXPECT_EQ(status(), step.status) << what;
        // The view makes this compare text; two `const char*` would compare addresses. Paused and
        // Stopped show the same badge, so the position of 0 and the PlaybackStatus are what tell
        // them apart.
        if (std::string_view(step.status) == "Stopped") {
            EXPECT_EQ(first_line(client({"busctl", "--user", "get-property", BUS_NAME, OBJECT, PLAYER, "Position"}).out),
                      "x 0")
                << what;
        }

        // Measuring starts a margin past the present end of the recording, so that sound from
        // before the command does not count towards the level after it.
        const std::size_t begin = output_size(h.output) + KEY_MARGIN;
        s->read_for(step.hold);
        const std::size_t end = output_size(h.output);
        // These rows only carry b past its loud start: 0.4 s of the step before plus 2.0 s here is
        // beyond the 2 s at 0.4. A later play heard at 0.4 must then have started over, since a
        // resume would give 0.1.
        if (step.amplitude < 0) continue;
        const double rms = output_rms(h.output, begin, end);
        if (step.amplitude == 0) {
            EXPECT_LT(rms, SILENCE_RMS) << what << "should be silent";
        } else {
            // The level means something only over real output. At least 0.1 s must have been
            // recorded past the margin, out of a hold of 0.4 s.
            ASSERT_GE(end, begin + seconds_of_output(0.1)) << what << "recorded too little";
            EXPECT_TRUE(near_level(rms, expected_rms(step.amplitude, 70)))
                << what << "RMS " << rms << ", expected " << expected_rms(step.amplitude, 70);
        }
    }
    EXPECT_TRUE(exited_cleanly(quit(*s)));
}

// Beyond the exit status, this looks at what a shutdown can leave behind: decoder processes,
// terminal settings and the bus name.
TEST_F(Mpris, QuitShutsDownAsQDoes) {
    // The real ffmpeg behind a wrapper that notes every decoder it runs.
    const std::string pids = h.root / "decoders.pids";
    // `$$` is the shell's own pid, and `exec` puts ffmpeg in that same process, so the noted pid
    // is the decoder's. The absolute path keeps the wrapper from finding itself through PATH.
    write_script(h.bin + "/ffmpeg", "#!/bin/sh\necho $$ >> '" + pids + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
    write_tone_wav(h.track("long.wav"), 440, 30, 0.3);
    auto e = env();
    // The wrapper's folder comes first, so a lookup of ffmpeg finds it before the one in /usr/bin.
    e["PATH"] = h.bin + ":/usr/bin:/bin";
    // `start()` takes the fixture's environment as it is, so with a changed PATH its two waits are
    // repeated here.
    s = start_player(e);
    ASSERT_TRUE(wait_frame(*s, shows("[PAUSED]"), 10));
    ASSERT_TRUE(wait_for_name({s.get()}, bus, BUS_NAME));
    ASSERT_EQ(playerctl({"play"}).status, 0);
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));

    // The call must be answered although it ends the player: busctl reports a failure if the name
    // goes away before the reply.
    EXPECT_EQ(client({"busctl", "--user", "call", BUS_NAME, OBJECT, ROOT, "Quit"}).status, 0) << "Quit got no answer";
    const int status = s->wait_exit(5);
    EXPECT_TRUE(exited_cleanly(status)) << "status " << status;
    EXPECT_TRUE(ends_with(s->screen_text(), CLOSING));
    EXPECT_TRUE(same_attrs(s->initial_attrs(), s->current_attrs())) << "terminal not restored";
    std::ifstream in(pids);
    int decoders = 0;
    // Read after the exit, so the list is complete. The loop's step counts one decoder for each
    // line.
    for (std::string line; std::getline(in, line); ++decoders) {
        const auto pid = static_cast<pid_t>(std::stol(line));
        EXPECT_TRUE(process_gone(pid)) << "decoder " << pid << " outlived the player";
        // A decoder that is still there has already failed the test; it is killed so that it does
        // not run on after it.
        if (!process_gone(pid)) ::kill(pid, SIGKILL);
    }
    // With an empty list the loop above would check nothing and pass, so at least one decoder must
    // have been noted.
    EXPECT_GE(decoders, 1);
    // The player has exited, so no session is handed over to be read while busctl runs.
    const ClientResult names = run_client({}, bus, {"busctl", "--user", "list", "--acquired"});
    EXPECT_FALSE(has(names.out, BUS_NAME)) << "the name outlived the player";
}

// ---- What clients read ----------------------------------------------------

TEST_F(Mpris, MetadataDescribesTheTrackOnScreen) {
    // The expected URLs join `h.music` unescaped. A temporary path with a space or another
    // character that needs escaping would fail them for a reason unrelated to the player, so the
    // test stops here with its own message.
    ASSERT_EQ(h.music.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/-_."),
              std::string::npos)
        << "the expected URLs below assume a plain temporary path";
    const std::string band = h.music + "/Night Band";
    std::filesystem::create_directories(band);
    // A literal percent sign must become %25, or a reader of the URL would take "% p" for an
    // escape. The digit sorts before the letter C, which makes this track 0 and the other track 1.
    write_tone_wav(band + "/100% pure.wav", 440, 12, 0.3);
    write_tone_wav(band + "/Caf\xC3\xA9 Nights.wav", 440, 7, 0.3);
    ASSERT_NO_FATAL_FAILURE(start());

    struct Expected {
        const char* title;
        const char* url_tail;
        const char* trackid;
    };
    const Expected tracks[] = {
        {"100% pure", "/Night%20Band/100%25%20pure.wav", "'/org/orvane/track/0'"},
        {"Caf\xC3\xA9 Nights", "/Night%20Band/Caf%C3%A9%20Nights.wav", "'/org/orvane/track/1'"},
    };
    // Each round checks the current track and then moves on. The last `next` wraps to the first
    // track and is not looked at again.
    for (const Expected& t : tracks) {
        const std::string f = frame_after_now(*s);
        ASSERT_EQ(panel_value(f, "Track  : "), t.title);
        // The shown length, as mm:ss after the slash.
        const std::string time = panel_value(f, "Time   : ");
        // In "00:00 / 00:12" the length's minutes are at 8 and its seconds at 11, so this gives 0
        // * 60 + 12 = 12.
        const long shown = std::stol(time.substr(8, 2)) * 60 + std::stol(time.substr(11, 2));

        const ClientResult m = playerctl(
            {"metadata", "--format", "{{xesam:title}}|{{xesam:artist}}|{{mpris:length}}|{{xesam:url}}|{{mpris:trackid}}"});
        ASSERT_EQ(m.status, 0);
        // mpris:length is in microseconds, so a shown 12 s must be sent as 12000000. Bus and
        // screen have to agree on the whole second. The files carry no tags, and the folder's name
        // serves as the artist.
        EXPECT_EQ(first_line(m.out), std::string(t.title) + "|Night Band|" + std::to_string(shown * 1000000) +
                                         "|file://" + h.music + t.url_tail + "|" + t.trackid);
        ASSERT_EQ(playerctl({"next"}).status, 0);
    }
    EXPECT_TRUE(exited_cleanly(quit(*s)));
}

TEST_F(Mpris, PropertiesAndTheMethodsThatDoNothing) {
    write_tone_wav(h.track("one.wav"), 440, 10, 0.3);
    write_tone_wav(h.track("two.wav"), 440, 10, 0.3);
    ASSERT_NO_FATAL_FAILURE(start());

    struct Read {
        const std::string& interface;
        std::vector<std::string> names;
        const char* expected;  // busctl's lines, one per property
    };
    // busctl prints one line for each name in the order asked, with the D-Bus type letter first: s
    // string, b boolean, d double, x 64-bit integer, as an array of strings with its count. The
    // whole text is compared, so a wrong type fails as a wrong value does.
    const Read reads[] = {
        {ROOT,
         {"Identity", "DesktopEntry", "CanQuit", "CanRaise", "HasTrackList", "SupportedUriSchemes",
          "SupportedMimeTypes"},
         "s \"Orvane\"\ns \"orvane\"\nb true\nb false\nb false\nas 1 \"file\"\n"
         "as 13 \"audio/mpeg\" \"audio/x-wav\" \"audio/ogg\" \"audio/flac\" \"audio/mp4\" \"audio/x-opus+ogg\" "
         "\"audio/x-aiff\" \"audio/aac\" \"audio/x-wavpack\" \"audio/x-ape\" \"audio/x-ms-wma\" "
         "\"audio/x-matroska\" \"audio/webm\"\n"},
        {PLAYER,
         {"PlaybackStatus", "LoopStatus", "Rate", "MinimumRate", "MaximumRate", "Shuffle", "Volume", "Position",
          "CanGoNext", "CanGoPrevious", "CanPlay", "CanPause", "CanSeek", "CanControl"},
         "s \"Paused\"\ns \"Playlist\"\nd 1\nd 1\nd 1\nb false\nd 0.7\nx 0\n"
         "b true\nb true\nb true\nb true\nb true\nb true\n"},
    };
    for (const Read& r : reads) {
        // The command is the same for both interfaces, and the names follow it as further
        // arguments of a single call.
        std::vector<std::string> args = {"busctl", "--user", "get-property", BUS_NAME, OBJECT, r.interface};
        args.insert(args.end(), r.names.begin(), r.names.end());
        const ClientResult got = client(args);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, r.expected) << r.interface;
    }

    const std::string introspection = client({"busctl", "--user", "introspect", BUS_NAME, OBJECT}).out;
    for (const char* iface : {"org.mpris.MediaPlayer2 ", "org.mpris.MediaPlayer2.Player ",
                              "org.freedesktop.DBus.Properties ", "org.freedesktop.DBus.Introspectable ",
                              "org.freedesktop.DBus.Peer "})
        EXPECT_TRUE(has(introspection, iface)) << iface;
    EXPECT_EQ(client({"busctl", "--user", "call", BUS_NAME, OBJECT, "org.freedesktop.DBus.Peer", "Ping"}).status, 0);

    // Answered, and nothing moves: no raising, no position for another
    // track or past this one's end, and no file from outside is ever opened.
    const std::vector<std::vector<std::string>> ignored = {
        {ROOT, "Raise"},
        {PLAYER, "SetPosition", "ox", "/org/orvane/track/1", "5000000"},
        {PLAYER, "SetPosition", "ox", "/org/orvane/track/0", "10000001"},
        {PLAYER, "OpenUri", "s", "file://" + h.track("two.wav")},
    };
    // Each call must succeed even though it has no effect. The one at 10000001 is a single
    // microsecond past the end of a 10 s track, and the one for track 1 has a valid position but
    // not the current track.
    for (const auto& call : ignored) {
        std::vector<std::string> args = {"busctl", "--user", "call", BUS_NAME, OBJECT};
        args.insert(args.end(), call.begin(), call.end());
        EXPECT_EQ(client(args).status, 0) << call[1];
    }
    // Looked at after all four calls: had any acted, the title, the badge or the clock would
    // differ from the state at start.
    const std::string f = frame_after_now(*s);
    EXPECT_EQ(panel_value(f, "Track  : "), "one");
    EXPECT_TRUE(has(f, "[PAUSED]"));
    EXPECT_TRUE(has(panel_value(f, "Time   : "), "00:00 /"));
    EXPECT_EQ(first_line(client({"busctl", "--user", "get-property", BUS_NAME, OBJECT, PLAYER, "Position"}).out),
              "x 0");
    // Read-only properties stay as they are.
    EXPECT_NE(client({"busctl", "--user", "set-property", BUS_NAME, OBJECT, PLAYER, "LoopStatus", "s", "None"}).status,
              0);

    // Position follows the clock while playing.
    ASSERT_EQ(playerctl({"play"}).status, 0);
    s->read_for(1.0);
    const std::string position = playerctl({"position"}).out;
    // About 1 s has been played. The lower bound leaves room for a sound that starts late, the
    // upper one for the time playerctl takes on a busy machine.
    EXPECT_GT(std::stod(position), 0.7) << position;
    EXPECT_LT(std::stod(position), 3.0) << position;
    EXPECT_TRUE(exited_cleanly(quit(*s)));
}

TEST_F(Mpris, VolumeWritesAreClampedRoundedAndHeard) {
    constexpr double amplitude = 0.5;
    write_tone_wav(h.track("tone.wav"), 440, 30, amplitude);
    ASSERT_NO_FATAL_FAILURE(start());
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));

    // Builds a busctl write instead of a playerctl one, so that values out of range and "nan"
    // reach the player as they are written.
    auto set = [](const char* value) {
        // "--": a negative value is no option.
        return std::vector<std::string>{"busctl", "--user", "--", "set-property", BUS_NAME, OBJECT, PLAYER, "Volume", "d",
                                        value};
    };
    struct Step {
        const char* keys;
        std::vector<std::string> client;
        bool accepted;
        const char* shown;  // the volume row's end
        const char* reads;  // the Volume property afterwards, as busctl prints it
        int heard;          // percent the output level follows; 0 silence
    };
    // Each row starts from the volume the one before left. 0.426 is 42.6 %, which rounds to 43;
    // cutting it off would give 42. The row with "nan" repeats the 43 % before it because a
    // refused write must leave the volume alone.
    const Step steps[] = {
        {"", {"playerctl", "-p", "orvane", "volume", "0.42"}, true, " 42%", "d 0.42", 42},
        {"", set("1.7"), true, " 100%", "d 1", 100},
        {"", set("-0.3"), true, " 0%", "d 0", 0},
        {"", set("0.426"), true, " 43%", "d 0.43", 43},
        {"", set("nan"), false, " 43%", "d 0.43", 43},
        // While muted the property reads the volume unmuting returns to, and
        // a write changes that volume but keeps the mute, as W and S do.
        {"m", {}, true, "MUTED", "d 0.43", 0},
        {"", {"playerctl", "-p", "orvane", "volume", "0.6"}, true, "MUTED", "d 0.6", 0},
        {"m", {}, true, " 60%", "d 0.6", 60},
    };
    for (const Step& step : steps) {
        // The label for messages: the key, or the last argument of the command, which is the value
        // written.
        const std::string what = step.client.empty() ? std::string("key ") + step.keys : step.client.back();
        auto shown = [&](const std::string& f) { return ends_with(panel_value(f, "Volume : "), step.shown); };
        // The two ways in need different waits. A key has no answer, so frames are awaited until
        // one shows the result; a call is answered when it is done, so a fixed later frame must
        // show it.
        if (*step.keys) {
            // A key is read at the start of a frame, whenever it arrives.
            s->send(step.keys);
            EXPECT_TRUE(wait_frame(*s, shown, 3)) << what << ": shows '" << panel_value(frame(), "Volume : ") << "'";
        } else {
            // A call is answered once it has acted.
            EXPECT_EQ(client(step.client).status == 0, step.accepted) << what;
            const std::string f = frame_after_now(*s);
            EXPECT_TRUE(shown(f)) << what << ": shows '" << panel_value(f, "Volume : ") << "'";
        }
        // The property and the row differ while muted: the row says MUTED while the property gives
        // the volume that unmuting brings back.
        EXPECT_EQ(volume_property(), step.reads) << what;

        const std::size_t begin = output_size(h.output) + KEY_MARGIN;
        s->read_for(0.4);
        const std::size_t end = output_size(h.output);
        // Volume 0 and mute must still write samples, only silent ones. This separates them from a
        // stream that has stopped, which would be silent as well.
        ASSERT_GE(end, begin + seconds_of_output(0.1)) << what << ": the stream must keep running";
        const double rms = output_rms(h.output, begin, end);
        if (step.heard == 0)
            EXPECT_LT(rms, SILENCE_RMS) << what;
        else
            EXPECT_TRUE(near_level(rms, expected_rms(amplitude, step.heard)))
                << what << ": RMS " << rms << ", expected " << expected_rms(amplitude, step.heard);
    }
    EXPECT_TRUE(exited_cleanly(quit(*s)));
}

// ---- Changes announced ------------------------------------------------------

TEST_F(Mpris, FollowersSeeKeysTheAutomaticAdvanceAndNewTracks) {
    // Starting empty lets the followers see the whole course, from Stopped with no track to a
    // playlist that fills while they listen.
    ASSERT_NO_FATAL_FAILURE(start());  // an empty music folder
    BusFollower status_follower(bus, {"playerctl", "-p", "orvane", "--follow", "status"});
    BusFollower metadata_follower(bus,
                                  {"playerctl", "-p", "orvane", "--follow", "metadata", "--format", "{{title}} {{volume * 100}}"});
    // Only the newest line counts, so a state that is replaced before it is looked at would be
    // missed. The steps below therefore wait for states that last, the shortest being b's 1.5 s.
    auto follower_shows = [&](BusFollower& f, const std::string& line) {
        return wait_for(
            *s,
            [&] {
                const auto lines = f.lines();
                return !lines.empty() && lines.back() == line;
            },
            5);
    };
    ASSERT_TRUE(follower_shows(status_follower, "Stopped")) << status_follower.output();

    // Files arrive, all three at once (a rescan between two of them would
    // find only some): the rescan finds them and the playlist is no longer empty.
    const std::filesystem::path staging = h.root / "x";
    // The folder is filled outside the music folder and then renamed into it, so the three files
    // appear in a single step.
    std::filesystem::create_directories(staging);
    // The lengths drive the steps below: b is short so that it ends by itself during the test, and
    // c is long so that it is still playing when it gets paused.
    write_tone_wav(staging / "a.wav", 440, 1.5, 0.3);
    write_tone_wav(staging / "b.wav", 440, 1.5, 0.3);
    write_tone_wav(staging / "c.wav", 440, 20, 0.3);
    std::filesystem::rename(staging, h.music + "/x");
    EXPECT_TRUE(follower_shows(status_follower, "Paused")) << status_follower.output();
    EXPECT_TRUE(follower_shows(metadata_follower, "a 70.0")) << metadata_follower.output();
    EXPECT_EQ(first_line(client({"busctl", "--user", "get-property", BUS_NAME, OBJECT, PLAYER, "CanPlay"}).out),
              "b true");

    struct Step {
        const char* keys;
        BusFollower& follower;
        const char* line;
    };
    // The order and the pace matter: "n" has to come while a is still playing, and both presses of
    // "w" while b is. Two presses take the volume from 70 to 80.
    const Step steps[] = {
        {" ", status_follower, "Playing"},
        {"n", metadata_follower, "b 70.0"},
        // Two presses in one frame are one change.
        {"ww", metadata_follower, "b 80.0"},
        // b ends after 1.5 s and the player moves on by itself.
        {"", metadata_follower, "c 80.0"},
        {" ", status_follower, "Paused"},
    };
    for (const Step& step : steps) {
        if (*step.keys) s->send(step.keys);
        EXPECT_TRUE(follower_shows(step.follower, step.line))
            << "after '" << step.keys << "': " << step.follower.output();
    }
    // All lines are searched, not just the last: a 75 followed at once by 80 would have passed the
    // wait above.
    for (const std::string& line : metadata_follower.lines())
        EXPECT_NE(line, "b 75.0") << "a change within one frame was announced twice";
    EXPECT_TRUE(exited_cleanly(quit(*s)));
}

// ---- Names and instances ------------------------------------------------------

TEST_F(Mpris, SecondInstanceTakesANameOfItsOwn) {
    write_tone_wav(h.track("first.wav"), 440, 10, 0.3);
    write_tone_wav(h.track("first2.wav"), 440, 10, 0.3);
    ASSERT_NO_FATAL_FAILURE(start());
    // The second player gets its own home, and so its own music and its own recording; the bus is
    // the one thing the two share.
    PlayerHome h2;
    write_tone_wav(h2.track("second.wav"), 440, 10, 0.3);
    auto e2 = disk_audio_env(h2);
    e2["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    auto s2 = start_player(e2);
    ASSERT_TRUE(wait_frame(*s2, shows("[PAUSED]"), 10));
    const std::vector<PtySession*> both = {s.get(), s2.get()};
    // The first player holds the plain name, so the second is expected under a name ending in its
    // pid, which no other running process has.
    const std::string instance = "orvane.instance" + std::to_string(s2->pid());
    // Both sessions are handed over here and in the calls below, as both players are running while
    // the clients wait.
    ASSERT_TRUE(wait_for_name(both, bus, "org.mpris.MediaPlayer2." + instance));

    const ClientResult list = run_client(both, bus, {"playerctl", "-l"});
    EXPECT_TRUE(has(list.out, "orvane\n")) << list.out;
    EXPECT_TRUE(has(list.out, instance + "\n")) << list.out;

    // One call goes to each player, and the two differ: play for the second and Next for the
    // first. Below, the second must play its own track while the first has moved to first2 and is
    // still paused, so neither call reached the wrong one.
    EXPECT_EQ(run_client(both, bus, {"playerctl", "-p", instance, "play"}).status, 0);
    EXPECT_EQ(run_client(both, bus, {"busctl", "--user", "call", BUS_NAME, OBJECT, PLAYER, "Next"}).status, 0);
    const std::string f2 = frame_after_now(*s2);
    const std::string f1 = frame_after_now(*s);
    EXPECT_TRUE(has(f2, "[PLAYING]"));
    EXPECT_EQ(panel_value(f2, "Track  : "), "second");
    EXPECT_TRUE(has(f1, "[PAUSED]"));
    EXPECT_EQ(panel_value(f1, "Track  : "), "first2");
    EXPECT_TRUE(exited_cleanly(quit(*s2)));
    EXPECT_TRUE(exited_cleanly(quit(*s)));
}

TEST_F(Mpris, NamesThatAreNotCleanTextGiveValidMetadata) {
    struct Case {
        std::string folder;
        std::string file;
        std::string title;  // as sent: what the screen shows
        std::string artist;
        std::string url_tail;
    };
    // Each invalid byte becomes one replacement, so \xFF\xFE gives two, while a valid but unwanted
    // character gives one for all its bytes, as \xE2\x80\xAE does. The URL keeps the original
    // bytes, percent-encoded, since it must still lead to the file. The literal is split before
    // "Band" because B is a hex digit and would be read as part of the escape.
    const Case cases[] = {
        {"Bad\xFF\xFE" "Band", "caf\xE9 latin1.wav", "caf" + FFFD + " latin1", "Bad" + FFFD + FFFD + "Band",
         "/Bad%FF%FEBand/caf%E9%20latin1.wav"},
        {"Esc\x1b[31mBand", "bell\x07\x1b]0;owned\x07.wav", "bell" + FFFD + FFFD + "]0;owned" + FFFD,
         "Esc" + FFFD + "[31mBand", "/Esc%1B%5B31mBand/bell%07%1B%5D0%3Bowned%07.wav"},
        {"Fwd", "evil\xE2\x80\xAEtxt.wav", "evil" + FFFD + "txt", "Fwd", "/Fwd/evil%E2%80%AEtxt.wav"},
    };
    for (const Case& c : cases) {
        std::filesystem::create_directories(h.music + "/" + c.folder);
        write_tone_wav(h.music + "/" + c.folder + "/" + c.file, 440, 10, 0.3);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    BusFollower follower(bus, {"playerctl", "-p", "orvane", "--follow", "metadata", "--format", "{{title}}"});
    // Following from the first track on: a change before it listens would go unseen.
    ASSERT_TRUE(wait_for(*s, [&] { return !follower.output().empty(); }, 5)) << "the follower printed nothing";
    std::vector<std::string> read;
    // One read for each track, with a step forward after it. The results are gathered first and
    // searched later, so the test does not depend on how such names sort.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const ClientResult m = playerctl({"metadata", "--format", "{{xesam:title}}|{{xesam:artist}}|{{xesam:url}}"});
        ASSERT_EQ(m.status, 0);
        read.push_back(first_line(m.out));
        ASSERT_EQ(playerctl({"next"}).status, 0);
        // Changes are announced once a frame: two tracks within one would show only the second.
        frame_after_now(*s);
    }
    for (const Case& c : cases) {
        const std::string expected = c.title + "|" + c.artist + "|file://" + h.music + c.url_tail;
        EXPECT_NE(std::find(read.begin(), read.end(), expected), read.end()) << "no track read as " << expected;
        // Announced as well as read: the daemon drops a sender of bad UTF-8.
        EXPECT_TRUE(wait_for(*s, [&] { return has(follower.output(), c.title + "\n"); }, 5)) << follower.output();
    }
    // A bad string would have cost the player its connection, and this read would then return
    // nothing.
    EXPECT_EQ(status(), "Paused") << "the player left the bus";
    EXPECT_TRUE(exited_cleanly(quit(*s)));
}

// Valid UTF-8 that D-Bus refuses: one such title would fail every reply
// that carries it, PlaybackStatus and all.
TEST_F(Mpris, NoncharactersInATagOrANameAreSentAsReplacements) {
    const std::string tone = h.root / "tone.wav";
    write_tone_wav(tone, 440, 10, 0.3);
    // The tag holds U+FFFE and U+FDD0, the file name below U+10FFFF: noncharacters that are
    // well-formed UTF-8, so a check for broken bytes alone lets them through. The literals are
    // split before B and C, which are hex digits and would lengthen the escapes.
    ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-y", "-i", tone, "-c:a", "flac", "-metadata",
                         "title=A\xEF\xBF\xBE" "B\xEF\xB7\x90" "C", h.track("1 tagged.flac")}),
              0);
    write_tone_wav(h.track("2 x\xF4\x8F\xBF\xBFy.wav"), 440, 10, 0.3);
    ASSERT_NO_FATAL_FAILURE(start());
    // Reads afresh on each call, which lets the waits below repeat it until the title has changed.
    const auto title = [&] { return first_line(playerctl({"metadata", "--format", "{{xesam:title}}"}).out); };
    const std::string tagged = "A" + FFFD + "B" + FFFD + "C";
    // Waited for and not read once, because the title from the tag need not be there in the first
    // reply.
    ASSERT_TRUE(wait_for(*s, [&] { return title() == tagged; }, 5)) << title();
    // Asks for the metadata alone and together with all other properties, since one refused string
    // spoils the whole reply it is in. PlaybackStatus in the second reply shows that the rest came
    // through.
    const auto replies = [&] {
        const ClientResult get = client({"busctl", "--user", "get-property", BUS_NAME, OBJECT, PLAYER, "Metadata"});
        const ClientResult all = client({"busctl", "--user", "call", BUS_NAME, OBJECT,
                                         "org.freedesktop.DBus.Properties", "GetAll", "s", PLAYER});
        EXPECT_EQ(get.status, 0) << get.out;
        EXPECT_EQ(all.status, 0) << all.out;
        EXPECT_TRUE(has(all.out, "\"PlaybackStatus\" s \"Paused\"")) << all.out;
    };
    replies();
    ASSERT_EQ(playerctl({"next"}).status, 0);
    ASSERT_TRUE(wait_for(*s, [&] { return title() == "2 x" + FFFD + "y"; }, 5)) << title();
    // The second track has no tag, so this time the replaced title comes from the file name.
    replies();
    EXPECT_TRUE(exited_cleanly(quit(*s)));
}

// ---- Without a bus ------------------------------------------------------------

TEST_F(Mpris, DaemonDyingMidRunLeavesThePlayerPlaying) {
    constexpr double amplitude = 0.5;
    write_tone_wav(h.track("a.wav"), 440, 30, amplitude);
    write_tone_wav(h.track("b.wav"), 440, 30, amplitude);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(playerctl({"play"}).status, 0);
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));
    s->read_for(0.3);

    // The daemon goes first and the marks are taken after it, so the frames and the sound counted
    // below all come from a player without its bus.
    bus.kill();
    const std::size_t mark = s->raw_output().size();
    const std::size_t begin = output_size(h.output) + KEY_MARGIN;
    s->read_for(1.0);
    const std::size_t end = output_size(h.output);
    // Half or less of what a second normally brings, which leaves room for a busy machine but not
    // for a loop that waits on the lost connection.
    EXPECT_GE(frames_since(s->raw_output(), mark).size(), 15u) << "the frames stalled";
    const double rms = output_rms(h.output, begin, end);
    EXPECT_TRUE(near_level(rms, expected_rms(amplitude, 70))) << "RMS " << rms;

    // From here on the keys are the one way in: a track change, a volume step from 70 to 75 and
    // the quit all have to work with nobody to announce them to.
    s->send("n");
    EXPECT_TRUE(wait_frame(*s, [](const std::string& f) { return panel_value(f, "Track  : ") == "b"; }, 3));
    s->send("w");
    EXPECT_TRUE(wait_frame(*s, [](const std::string& f) { return ends_with(panel_value(f, "Volume : "), " 75%"); }, 3));
    EXPECT_TRUE(has(frame(), "[PLAYING]"));
    const int status = quit(*s);
    EXPECT_TRUE(exited_cleanly(status)) << "status " << status;
    EXPECT_TRUE(ends_with(s->screen_text(), CLOSING));
    EXPECT_TRUE(same_attrs(s->initial_attrs(), s->current_attrs()));
    EXPECT_TRUE(s->stderr_text().empty()) << s->stderr_text();
}

struct NoBusCase {
    const char* name;
    // The address is completed with a path in the test's own home, so that nothing can be
    // listening there.
    const char* address;  // "" unset, else a prefix for a path where no socket is
    bool runtime_dir;     // an XDG_RUNTIME_DIR that holds no bus
};
// GoogleTest finds this by the argument's type and prints the case's name in its messages in place
// of the struct's bytes.
void PrintTo(const NoBusCase& c, std::ostream* os) { *os << c.name; }

class WithoutBus : public ::testing::TestWithParam<NoBusCase> {};

TEST_P(WithoutBus, PlayerRunsAsBefore) {
    const NoBusCase& c = GetParam();
    PlayerHome h;
    constexpr double amplitude = 0.5;
    write_tone_wav(h.track("tone.wav"), 440, 10, amplitude);
    auto env = disk_audio_env(h);
    if (*c.address) env["DBUS_SESSION_BUS_ADDRESS"] = std::string(c.address) + (h.root / "no-such-socket");
    // With no address set, a client may look for a socket in the runtime directory. This one
    // exists but holds none, so that lookup fails as well.
    if (c.runtime_dir) env["XDG_RUNTIME_DIR"] = h.root.path();
    PtyOptions o;
    // Captured because the last check needs it: a missing bus must not leave a message on stderr.
    o.capture_stderr = true;
    auto s = start_player(env, o);
    ASSERT_TRUE(wait_frame(*s, shows("[PAUSED]"), 10));
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));
    const std::size_t begin = output_size(h.output) + KEY_MARGIN;
    s->read_for(0.5);
    const double rms = output_rms(h.output, begin, output_size(h.output));
    EXPECT_TRUE(near_level(rms, expected_rms(amplitude, 70))) << "RMS " << rms;
    const int status = quit(*s);
    EXPECT_TRUE(exited_cleanly(status)) << "status " << status;
    EXPECT_TRUE(ends_with(s->screen_text(), CLOSING));
    EXPECT_TRUE(s->stderr_text().empty()) << s->stderr_text();
}

// The case names become part of the test names, so they may hold only letters and digits and must
// differ from each other.
INSTANTIATE_TEST_SUITE_P(Mpris, WithoutBus,
                         ::testing::Values(NoBusCase{"NoAddressNoRuntimeDir", "", false},
                                           NoBusCase{"RuntimeDirWithoutBus", "", true},
                                           NoBusCase{"AddressOfNothing", "unix:path=", false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- Seeking ----------------------------------------------------------------

// The Seeked signals on the bus, as dbus-monitor prints them.
class SeekedSignals {
public:
    // Spawning may fail, which leaves `monitor_` empty. Tests check `started()` first, as a
    // missing monitor would otherwise look like a player that sends no signals.
    explicit SeekedSignals(const PrivateSessionBus& bus)
        : monitor_(HelperProcess::spawn({"dbus-monitor", "--address", bus.address(),
                                        "type='signal',interface='org.mpris.MediaPlayer2.Player',member='Seeked'"})) {}
    // Every position carried so far, in microseconds.
    std::vector<long long> positions() {
        if (monitor_) drain_keeping(monitor_->stdout_fd(), printed_, 1 << 20);
        // The whole text so far is searched again on each call, so the result is cumulative: the
        // third seek is recognised by a count of 3. `at + 6` steps over "int64 " to the number.
        std::vector<long long> found;
        for (std::size_t at = printed_.find("int64 "); at != std::string::npos; at = printed_.find("int64 ", at + 1))
            found.push_back(std::stoll(printed_.substr(at + 6)));
        return found;
    }
    // The positions once at least `count` have come, or all that came within
    // `limit` seconds: a signal reaches the monitor a moment after the frame.
    std::vector<long long> positions_once(std::size_t count, double limit = 5) {
        // More than `count` positions may come back, and fewer after the limit. Callers compare
        // the exact size, so one signal too many fails like one too few.
        const auto asked = SteadyClock::now();
        auto found = positions();
        while (found.size() < count && seconds_since(asked) < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            found = positions();
        }
        return found;
    }
    bool started() const { return monitor_.has_value(); }

private:
    std::optional<HelperProcess> monitor_;
    std::string printed_;
};

// What plays after now, as one of two expected levels: whichever the RMS of
// its first `hold` seconds of sound is nearer to, 0 for silence. After a
// seek the sound may start late (an .m4a's decoder starts again, slower on
// a busy machine), so silence is waited out for up to 5 s.
double heard_level(PtySession& s, const std::string& output, double quiet, double loud, double hold = 0.4) {
    const std::size_t begin = output_size(output) + KEY_MARGIN;
    // Sizes here are in bytes, while `rms_of` takes sample indices. Samples are 16 bits wide,
    // hence the halving in each call to it.
    const std::size_t span = seconds_of_output(hold);
    constexpr std::size_t block = 4096;  // bytes: 1024 stereo frames, 23 ms
    const auto asked = SteadyClock::now();
    s.read_for(hold);
    for (;;) {
        // The recording is read again in each round because the player is still writing to it, and
        // the search for the first block with sound starts over from `begin`.
        const auto samples = read_s16(output);
        const std::size_t end = samples.size() * 2;
        std::size_t from = begin;
        while (from + block <= end && rms_of(samples, from / 2, (from + block) / 2) < SILENCE_RMS) from += block;
        const bool waited = seconds_since(asked) > 5;
        // Normally the level is taken over the full span after the first block with sound. Once 5
        // s have passed, a single such block is enough, and `std::min` below keeps the range
        // within the file.
        if (from + span <= end || (waited && from + block <= end)) {
            const double rms = rms_of(samples, from / 2, std::min(from + span, end) / 2);
            const double q = expected_rms(quiet, 70);
            const double l = expected_rms(loud, 70);
            // The result is one of the arguments itself, never a measured number, so tests may
            // compare it with EXPECT_EQ. A level that matches neither still gives the nearer one.
            return std::abs(rms - q) < std::abs(rms - l) ? quiet : loud;
        }
        // Silence is reported only after the full 5 s without sound, so a test that expects 0
        // takes that long.
        if (waited) return 0;
        s.read_for(0.05);
    }
}

std::string shown_clock(const std::string& frame) { return panel_value(frame, "Time   : ").substr(0, 5); }

// How far the progress bar is filled, 0 to 1.
double shown_progress(const std::string& frame) {
    const std::string bar = panel_value(frame, "Stream : ");
    // Counts the drawn cells: 15 filled and 5 empty give 0.75. A frame without the bar gives -1,
    // which is outside the range and fails each comparison made with it.
    const auto filled = static_cast<double>(count_of(bar, "█"));
    const auto empty = static_cast<double>(count_of(bar, "░"));
    return filled + empty > 0 ? filled / (filled + empty) : -1;
}

// A factor of four apart, so that the nearer of the two is clear even when the measured level is
// somewhat off.
constexpr double QUIET = 0.1;
constexpr double LOUD = 0.4;

TEST_F(Mpris, SeeksMoveTheSoundTheClockAndTheBars) {
    // 10 s quiet, then 10 s loud: what is heard tells where the sound is.
    ASSERT_NO_FATAL_FAILURE(write_two_level_tone(h, h.track("a.wav"), 10, QUIET, 10, LOUD));
    write_tone_wav(h.track("b.wav"), 440, 20, 0.3);
    ASSERT_NO_FATAL_FAILURE(start());
    // Listening starts before the first seek, because the monitor prints nothing of what was sent
    // before it joined.
    SeekedSignals seeked(bus);
    ASSERT_TRUE(seeked.started());
    s->read_for(0.5);  // the monitor is listening
    const auto position = [&] { return std::stod(playerctl({"position"}).out); };

    ASSERT_EQ(playerctl({"play"}).status, 0);
    ASSERT_TRUE(wait_frame(*s, shows("FFT-ACTIVE"), 5));
    EXPECT_EQ(heard_level(*s, h.output, QUIET, LOUD), QUIET);

    // 15 s lies in the loud half of the 20 s track, so the clock, the bar at 15 / 20 = 0.75 and
    // the sound each show the jump on their own.
    ASSERT_EQ(playerctl({"position", "15"}).status, 0);
    std::string f = frame_after_now(*s);
    EXPECT_EQ(shown_clock(f), "00:15");
    EXPECT_NEAR(shown_progress(f), 0.75, 0.05);
    EXPECT_TRUE(has(f, "[PLAYING]"));
    EXPECT_EQ(panel_value(f, "Track  : "), "a");
    EXPECT_EQ(heard_level(*s, h.output, QUIET, LOUD), LOUD) << "the sound did not move";
    EXPECT_GE(position(), 15.0);
    EXPECT_LT(position(), 17.0);
    ASSERT_TRUE(wait_frame(*s, shows("FFT-ACTIVE"), 2)) << "the bars lost the analysis";
    {
        const auto signals = seeked.positions_once(1);
        ASSERT_EQ(signals.size(), 1u);
        // The signal must carry the position jumped to. Up to 0.2 s more is allowed for playback
        // that has already moved on.
        EXPECT_GE(signals[0], 15'000'000);
        EXPECT_LT(signals[0], 15'200'000);
    }

    // Back by 12 s, into the quiet part; the progress bar follows.
    ASSERT_EQ(playerctl({"position", "12-"}).status, 0);
    f = frame_after_now(*s);
    EXPECT_TRUE(shown_clock(f) == "00:03" || shown_clock(f) == "00:04") << shown_clock(f);
    // About 3.6 s of 20 s is 0.18. The tolerance covers 2.2 to 5 s, as the seek is relative and
    // starts from wherever the checks above let the track run.
    EXPECT_NEAR(shown_progress(f), 0.18, 0.07);
    EXPECT_EQ(heard_level(*s, h.output, QUIET, LOUD), QUIET);
    EXPECT_EQ(seeked.positions_once(2).size(), 2u);

    // A stale id, one past the end and a track that is not the current one change nothing.
    for (const char* id : {"/org/orvane/track/1", "/org/orvane/track/99", "/org/mpris/MediaPlayer2/TrackList/NoTrack"})
        EXPECT_EQ(client({"busctl", "--user", "call", BUS_NAME, OBJECT, PLAYER, "SetPosition", "ox", id, "15000000"})
                      .status,
                  0);
    // The right track this time, but a single microsecond past the end of its 20 s.
    EXPECT_EQ(client({"busctl", "--user", "call", BUS_NAME, OBJECT, PLAYER, "SetPosition", "ox",
                      "/org/orvane/track/0", "20000001"})
                  .status,
              0);
    f = frame_after_now(*s);
    // Had one of the calls acted, the position would be 15 s or more. Left alone, the track is
    // still well within its quiet half, which the next line hears.
    EXPECT_LT(position(), 8.0);
    EXPECT_EQ(heard_level(*s, h.output, QUIET, LOUD), QUIET);
    // No waiting here, since no further signal is due; the listening just before gave a stray one
    // time to arrive.
    EXPECT_EQ(seeked.positions().size(), 2u);

    // Paused, a seek stays paused, and Play resumes there.
    ASSERT_EQ(playerctl({"pause"}).status, 0);
    // The seek has to be kept while nothing plays: 16 s is in the loud half and the pause came in
    // the quiet one, so the level after Play tells whether it took effect.
    ASSERT_EQ(playerctl({"position", "16"}).status, 0);
    f = frame_after_now(*s);
    EXPECT_TRUE(has(f, "[PAUSED]"));
    EXPECT_EQ(shown_clock(f), "00:16");
    EXPECT_EQ(heard_level(*s, h.output, QUIET, LOUD), 0) << "a paused seek made a sound";
    EXPECT_EQ(status(), "Paused");
    ASSERT_EQ(playerctl({"play"}).status, 0);
    EXPECT_EQ(heard_level(*s, h.output, QUIET, LOUD), LOUD);
    EXPECT_GE(position(), 16.0);

    // Past the end by Seek: on to the next track, as at the track's end.
    ASSERT_EQ(playerctl({"position", "30+"}).status, 0);
    f = frame_after_now(*s);
    EXPECT_EQ(panel_value(f, "Track  : "), "b");
    EXPECT_TRUE(has(f, "[PLAYING]"));
    EXPECT_LT(position(), 1.0);
    // The third signal belongs to the seek made while paused. The move to b must add none.
    EXPECT_EQ(seeked.positions_once(3).size(), 3u) << "a track change is announced as such, not as a seek";

    // Stop returns to 0, which is a jump of the position.
    ASSERT_EQ(playerctl({"stop"}).status, 0);
    frame_after_now(*s);
    {
        const auto signals = seeked.positions_once(4);
        // This signal carries exactly 0, with no tolerance, because a stopped track does not move
        // on.
        ASSERT_EQ(signals.size(), 4u);
        EXPECT_EQ(signals[3], 0);
    }
    EXPECT_TRUE(exited_cleanly(quit(*s)));
}

// The mixer's mp3 and the ffmpeg fallback's .m4a move as a WAV does.
TEST_F(Mpris, EncodedTracksSeekAsAWavDoes) {
    // Kept beside the music folder and not in it, so that each round has just its encoded copy to
    // play.
    ASSERT_NO_FATAL_FAILURE(write_two_level_tone(h, h.root / "two.wav", 10, QUIET, 10, LOUD));
    for (const char* extension : {"mp3", "m4a"}) {
        const std::string track = h.track(std::string("t.") + extension);
        ASSERT_EQ(run_quiet({"ffmpeg", "-y", "-i", h.root / "two.wav", track}), 0);
        // Each round runs a player of its own and replaces the session of the one before, which
        // has already quit.
        ASSERT_NO_FATAL_FAILURE(start());
        const std::string what = std::string(extension) + ": ";
        ASSERT_EQ(playerctl({"play"}).status, 0);
        ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 5)) << what;
        EXPECT_EQ(first_line(client({"busctl", "--user", "get-property", BUS_NAME, OBJECT, PLAYER, "CanSeek"}).out),
                  "b true")
            << what;
        s->read_for(0.5);
        EXPECT_EQ(heard_level(*s, h.output, QUIET, LOUD), QUIET) << what;

        ASSERT_EQ(playerctl({"position", "14"}).status, 0);
        EXPECT_EQ(shown_clock(frame_after_now(*s)), "00:14") << what;
        // A longer hold than for the WAV, 0.6 s instead of 0.4, for encoded sound. The jump to 14
        // s must land in the loud half, and the one back to 3 s in the quiet half.
        EXPECT_EQ(heard_level(*s, h.output, QUIET, LOUD, 0.6), LOUD) << what << "the sound did not move";
        ASSERT_TRUE(wait_frame(*s, shows("FFT-ACTIVE"), 3)) << what;

        ASSERT_EQ(playerctl({"position", "3"}).status, 0);
        EXPECT_EQ(shown_clock(frame_after_now(*s)), "00:03") << what;
        EXPECT_EQ(heard_level(*s, h.output, QUIET, LOUD, 0.6), QUIET) << what;
        EXPECT_TRUE(exited_cleanly(quit(*s))) << what;
        // Removed only after the player has quit, and before the next round starts, so that the
        // .m4a is then the sole track.
        std::filesystem::remove(track);
    }
}

TEST_F(Mpris, CoverArtComesFromTheTracksOwnFolder) {
    const std::string with = h.music + "/With";
    const std::string without = h.music + "/Without";
    std::filesystem::create_directories(with);
    std::filesystem::create_directories(without);
    write_tone_wav(with + "/a.wav", 440, 10, 0.3);
    write_tone_wav(without + "/b.wav", 440, 10, 0.3);
    // The contents are no picture, so the cover has to be found by its name alone, whatever the
    // case of its letters. The URL must keep the spelling on disk.
    std::ofstream(with + "/Cover.JPG") << "not really a picture";
    std::ofstream(with + "/folder.png") << "ranked after cover";
    ASSERT_NO_FATAL_FAILURE(start());

    const auto art = [&] {
        const ClientResult m = playerctl({"metadata", "--format", "{{xesam:title}}|{{mpris:artUrl}}"});
        return first_line(m.out);
    };
    const std::string first = art();
    // Either folder may come first in the playlist, so the order is read from the first answer and
    // the expectations follow it.
    const bool a_first = first.rfind("a|", 0) == 0;
    const std::string a_line = "a|file://" + with + "/Cover.JPG";
    EXPECT_EQ(first, a_first ? a_line : "b|");
    ASSERT_EQ(playerctl({"next"}).status, 0);
    frame_after_now(*s);
    // The other track must show its own state: an empty art URL if it is b, the cover if it is a.
    EXPECT_EQ(art(), a_first ? "b|" : a_line) << "no stale cover";
    ASSERT_EQ(playerctl({"next"}).status, 0);
    frame_after_now(*s);
    // With two tracks the second `next` wraps to the first, whose answer must be the same as
    // before, cover or none.
    EXPECT_EQ(art(), first);
    EXPECT_TRUE(exited_cleanly(quit(*s)));
}

}  // namespace
