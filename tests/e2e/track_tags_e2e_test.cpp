// The real player on a private session bus, over files that the real ffmpeg
// tags and gives covers in the test: what the desktop is shown of each file's
// own tags and picture, where the pictures are written and when they go. The
// dashboard keeps the file name and the folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/disk_audio_session.h"
#include "support/session_bus.h"

namespace {

namespace fs = std::filesystem;

const std::string BUS_NAME = "org.mpris.MediaPlayer2.orvane";
const std::string OBJECT = "/org/mpris/MediaPlayer2";
const std::string PLAYER = "org.mpris.MediaPlayer2.Player";

// A row of the now-playing panel, such as "Track  : ", up to its border.
std::string panel_value(const std::string& frame, const std::string& label) {
    const std::size_t at = frame.find(label);
    if (at == std::string::npos) return {};
    const std::size_t start = at + label.size();
    std::string v = frame.substr(start, frame.find("│", start) - start);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
}

std::string percent_decoded(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A one-colour picture made by ffmpeg; the extension chooses PNG or JPEG.
bool solid_picture(const std::string& path, const std::string& colour) {
    return run_quiet({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                      "color=c=" + colour + ":s=64x64", "-frames:v", "1", path}) == 0;
}

// Three seconds of tone with `picture` as its cover (none when empty) and
// the given ffmpeg output options (tags, codec).
bool tagged_file(const std::string& path, const std::vector<std::string>& pictures,
                 const std::vector<std::string>& options) {
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=44100:duration=3"};
    for (const std::string& p : pictures) args.insert(args.end(), {"-i", p});
    args.insert(args.end(), {"-map", "0:a"});
    for (std::size_t i = 0; i < pictures.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i + 1) + ":v"});
    if (!pictures.empty()) args.insert(args.end(), {"-c:v", "copy", "-disposition:v", "attached_pic"});
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path);
    return run_quiet(args) == 0;
}

// Text as busctl prints it: bytes beyond ASCII as octal escapes.
std::string as_busctl(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            const char digits[] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
                                   static_cast<char>('0' + (b & 7)), '\0'};
            out += digits;
        }
    }
    return out;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The colour of a picture, averaged down to one pixel by ffmpeg: "red",
// "green", "blue", "yellow" or "other".
std::string colour_of(const std::string& picture, const std::string& scratch) {
    if (run_quiet({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", picture, "-vf", "scale=1:1", "-f", "rawvideo",
                   "-pix_fmt", "rgb24", scratch}) != 0)
        return "undecodable";
    const std::string rgb = read_bytes(scratch);
    if (rgb.size() != 3) return "undecodable";
    const auto hi = [&](int i) { return static_cast<unsigned char>(rgb[static_cast<std::size_t>(i)]) > 160; };
    const auto lo = [&](int i) { return static_cast<unsigned char>(rgb[static_cast<std::size_t>(i)]) < 90; };
    if (hi(0) && lo(1) && lo(2)) return "red";
    if (lo(0) && hi(1) && lo(2)) return "green";
    if (lo(0) && lo(1) && hi(2)) return "blue";
    if (hi(0) && hi(1) && lo(2)) return "yellow";
    return "other";
}

// A private bus, a home with a music folder, a runtime folder of the
// session's, and the player on them.
class TrackTagsOnTheBus : public ::testing::Test {
protected:
    TrackTagsOnTheBus() {
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
    }
    std::map<std::string, std::string> env() const {
        auto e = disk_audio_env(h);
        e["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        e["XDG_RUNTIME_DIR"] = runtime;
        return e;
    }
    void start() {
        s = start_player(env());
        ASSERT_TRUE(wait_frame(*s, shows("╯"), 10)) << "no frame";
        ASSERT_TRUE(wait_for_name({s.get()}, bus, BUS_NAME)) << "the player did not take its name";
    }
    // Metadata as busctl prints it: each key, its type and its value.
    std::string metadata() {
        return first_line(
            run_client(*s, bus, {"busctl", "--user", "get-property", BUS_NAME, OBJECT, PLAYER, "Metadata"}).out);
    }
    // Metadata once it names `title`: the tags come a little after the track.
    std::string metadata_titled(const std::string& title) {
        const std::string wanted = "\"xesam:title\" s \"" + as_busctl(title) + "\"";
        std::string m;
        const auto start = SteadyClock::now();
        while (!has(m = metadata(), wanted) && seconds_since(start) < 10) s->read_for(0.05);
        return m;
    }
    std::string with_text(const std::vector<std::string>& format) {
        std::vector<std::string> args = {"playerctl", "-p", "orvane", "metadata", "--format"};
        args.insert(args.end(), format.begin(), format.end());
        return first_line(run_client(*s, bus, args).out);
    }
    std::vector<std::string> pictures() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(covers, ec))
            if (entry.path().extension() != ".lock") names.push_back(entry.path().filename());  // the store's own lock
        return names;
    }
    // The file behind mpris:artUrl; empty when there is none.
    static std::string art_of(const std::string& metadata) {
        const std::string key = "\"mpris:artUrl\" s \"file://";
        const std::size_t at = metadata.find(key);
        if (at == std::string::npos) return {};
        const std::size_t start = at + key.size();
        return percent_decoded(metadata.substr(start, metadata.find('"', start) - start));
    }
    std::string frame() { return last_complete_frame(s->raw_output()); }
    std::string next_frame() {
        const std::size_t mark = s->raw_output().size();
        std::string found;
        s->read_until(
            [&](const std::string& raw) {
                const std::size_t first = raw.find(HOME_CURSOR, mark);
                if (first == std::string::npos) return false;
                const std::string tail = raw.substr(first + HOME_CURSOR.size());
                const std::size_t second = tail.find(HOME_CURSOR);
                if (second == std::string::npos) return false;
                found = without_sgr(tail.substr(0, second));
                return has(found, "╯");
            },
            3);
        return found;
    }

    PlayerHome h;
    PrivateSessionBus bus;
    std::string runtime = h.root / "run";
    std::string covers = runtime + "/orvane";
    std::unique_ptr<PtySession> s;
};

// An mp3 with an ID3v1 tag alone, in Latin-1, written byte by byte.
void add_id3v1(const std::string& path, const std::string& title, const std::string& artist) {
    std::string tag = "TAG";
    const auto field = [&](const std::string& text, std::size_t width) {
        tag += text.substr(0, width);
        tag.append(width - std::min(width, text.size()), '\0');
    };
    field(title, 30);
    field(artist, 30);
    field("Latin Album", 30);
    field("2004", 4);
    field("", 28);
    tag += '\0';
    tag += static_cast<char>(5);  // track 5
    tag += static_cast<char>(8);  // genre: Jazz
    std::ofstream(path, std::ios::binary | std::ios::app) << tag;
}

TEST_F(TrackTagsOnTheBus, TagsAndCoversOfEachFormatReachTheDesktop) {
    const std::string band = h.music + "/Night Band";
    fs::create_directories(band);
    const std::string red = h.root / "red.png";
    const std::string blue = h.root / "blue.jpg";
    const std::string green = h.root / "green.png";
    ASSERT_TRUE(solid_picture(red, "red") && solid_picture(blue, "blue") && solid_picture(green, "lime"));
    ASSERT_TRUE(solid_picture(band + "/cover.jpg", "yellow"));
    ASSERT_TRUE(tagged_file(band + "/a.mp3", {red},
                            {"-c:a", "libmp3lame", "-id3v2_version", "3", "-metadata:s:v", "comment=Cover (front)",
                             "-metadata", "title=First Light", "-metadata", "artist=The Artist", "-metadata",
                             "album=An Album", "-metadata", "album_artist=Album Folk", "-metadata", "genre=Jazz",
                             "-metadata", "track=3/12", "-metadata", "disc=2/2", "-metadata", "date=1999"}));
    ASSERT_TRUE(tagged_file(band + "/b.flac", {blue},
                            {"-c:a", "flac", "-metadata", "title=Blue Hour", "-metadata", "artist=Flac Artist",
                             "-metadata", "date=2001-05-03"}));
    ASSERT_TRUE(tagged_file(band + "/c.m4a", {green},
                            {"-c:a", "aac", "-metadata", "title=Green Room", "-metadata", "artist=M4a Artist",
                             "-metadata", "track=7", "-metadata", "genre=Soul"}));
    ASSERT_TRUE(tagged_file(band + "/d.mp3", {red},
                            {"-c:a", "libmp3lame", "-id3v2_version", "3", "-metadata", "title=Second Light"}));
    ASSERT_TRUE(tagged_file(band + "/e.mp3", {}, {"-c:a", "libmp3lame", "-id3v2_version", "0", "-write_xing", "0"}));
    add_id3v1(band + "/e.mp3", "Caf\xE9 Latin", "\xDCmlaut");
    write_tone_wav(band + "/f plain.wav", 440, 3, 0.3);
    ASSERT_NO_FATAL_FAILURE(start());

    const std::string folder_cover = band + "/cover.jpg";
    struct Expected {
        const char* file;   // the name the dashboard shows
        const char* title;  // on the bus
        std::vector<std::string> parts;  // in busctl's Metadata, as written
        std::vector<std::string> absent;
        const char* colour;  // of the picture behind artUrl
    };
    const Expected tracks[] = {
        {"a", "First Light",
         {"\"xesam:artist\" as 1 \"The Artist\"", "\"xesam:album\" s \"An Album\"",
          "\"xesam:albumArtist\" as 1 \"Album Folk\"", "\"xesam:genre\" as 1 \"Jazz\"", "\"xesam:trackNumber\" i 3",
          "\"xesam:discNumber\" i 2", "\"xesam:contentCreated\" s \"1999-01-01T00:00:00Z\""},
         {},
         "red"},
        {"b", "Blue Hour",
         {"\"xesam:artist\" as 1 \"Flac Artist\"", "\"xesam:contentCreated\" s \"2001-05-03T00:00:00Z\""},
         {"xesam:album\"", "xesam:trackNumber", "xesam:discNumber", "xesam:genre"},
         "blue"},
        {"c", "Green Room",
         {"\"xesam:artist\" as 1 \"M4a Artist\"", "\"xesam:trackNumber\" i 7", "\"xesam:genre\" as 1 \"Soul\""},
         {"xesam:album\"", "xesam:discNumber"},
         "green"},
        {"d", "Second Light", {"\"xesam:artist\" as 1 \"Night Band\""}, {"xesam:album\""}, "red"},
        {"e", "Caf\xC3\xA9 Latin",
         {"\"xesam:artist\" as 1 \"\xC3\x9Cmlaut\"", "\"xesam:album\" s \"Latin Album\"", "\"xesam:trackNumber\" i 5",
          "\"xesam:contentCreated\" s \"2004-01-01T00:00:00Z\""},
         {},
         "yellow"},
        {"f plain", "f plain", {"\"xesam:artist\" as 1 \"Night Band\""}, {"xesam:album\"", "xesam:trackNumber"},
         "yellow"},
    };
    std::map<std::string, std::string> art_by_file;
    for (int round = 0; round < 2; ++round) {  // six changes and more, round the playlist
        for (const Expected& t : tracks) {
            const std::string what = std::string(t.file) + ": ";
            const std::string m = metadata_titled(t.title);
            ASSERT_TRUE(has(m, "\"xesam:title\" s \"" + as_busctl(t.title) + "\"")) << what << m;
            for (const std::string& part : t.parts)
                EXPECT_TRUE(has(m, as_busctl(part))) << what << part << " not in " << m;
            for (const std::string& key : t.absent) EXPECT_FALSE(has(m, key)) << what << key << " in " << m;
            const std::string art = art_of(m);
            ASSERT_FALSE(art.empty()) << what << m;
            EXPECT_EQ(colour_of(art, h.root / "pixel.rgb"), t.colour) << what << art;
            if (std::string(t.colour) == "yellow") {
                EXPECT_EQ(art, folder_cover) << what << "the folder's cover is used in place";
            } else {
                EXPECT_EQ(fs::path(art).parent_path(), covers) << what;
                struct stat st {};
                ASSERT_EQ(::stat(art.c_str(), &st), 0) << what;
                EXPECT_EQ(st.st_mode & 07777, 0600u) << what << art;
            }
            if (round == 0) art_by_file[t.file] = art;
            EXPECT_EQ(art, art_by_file[t.file]) << what << "the same picture keeps its URL";
            EXPECT_LE(pictures().size(), 2u) << what << "kept more than the current and previous picture";

            // The dashboard shows what it always has: the file name and the folder.
            const std::string f = frame();
            EXPECT_EQ(panel_value(f, "Track  : "), t.file) << what;
            EXPECT_EQ(panel_value(f, "Folder : "), "Night Band") << what;
            s->send("n");
            next_frame();
        }
    }
    EXPECT_EQ(art_by_file["a"], art_by_file["d"]) << "one picture, one URL";
    EXPECT_NE(art_by_file["a"], art_by_file["b"]);
    EXPECT_NE(art_by_file["b"], art_by_file["c"]);
    struct stat st {};
    ASSERT_EQ(::stat(covers.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const int status = quit(*s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(pictures().empty()) << "pictures outlived the player: " << pictures().front();
}

// Files a ripper, a broken tagger or a hostile hand would make: each still
// gives the rest of its metadata, and the player goes on drawing.
TEST_F(TrackTagsOnTheBus, BadTagsAndPicturesLeaveTheRestOfTheMetadata) {
    const std::string odd = h.music + "/Odd";
    fs::create_directories(odd);
    const std::string red = h.root / "red.png";
    const std::string blue = h.root / "blue.jpg";
    const std::string green = h.root / "green.png";
    ASSERT_TRUE(solid_picture(red, "red") && solid_picture(blue, "blue") && solid_picture(green, "lime"));
    ASSERT_TRUE(tagged_file(odd + "/a long.mp3", {},
                            {"-c:a", "libmp3lame", "-metadata", "title=" + std::string(100 * 1024, 'x'), "-metadata",
                             "artist=bad\x01\x1b[31m end", "-metadata", "album=in\xff\xfevalid"}));
    // An APIC frame that claims 2 GB.
    const std::string mp3 = h.root / "source.mp3";
    ASSERT_TRUE(tagged_file(mp3, {red}, {"-c:a", "libmp3lame", "-id3v2_version", "3", "-metadata", "title=Huge"}));
    std::string bytes = read_bytes(mp3);
    const std::size_t apic = bytes.find("APIC");
    ASSERT_NE(apic, std::string::npos);
    bytes.replace(apic + 4, 4, "\x7F\xFF\xFF\xFF", 4);
    write_bytes(odd + "/b huge.mp3", bytes);
    // A picture that is a text file.
    bytes = read_bytes(mp3);
    const std::size_t png = bytes.find("\x89PNG");
    ASSERT_NE(png, std::string::npos);
    bytes.replace(png, 8, "Hi there");
    const std::size_t title = bytes.find("Huge");
    bytes.replace(title, 4, "Text");
    write_bytes(odd + "/c text.mp3", bytes);
    // A FLAC PICTURE block whose picture runs past the block.
    const std::string flac = h.root / "source.flac";
    ASSERT_TRUE(tagged_file(flac, {blue}, {"-c:a", "flac", "-metadata", "title=Cut Short"}));
    bytes = read_bytes(flac);
    const std::size_t jpeg = bytes.find("\xFF\xD8\xFF");
    ASSERT_NE(jpeg, std::string::npos);
    bytes.replace(jpeg - 4, 4, "\x00\x10\x00\x00", 4);
    write_bytes(odd + "/d cut.flac", bytes);
    // Twenty pictures, the back cover first and the front twelfth.
    std::vector<std::string> twenty(20, blue);
    twenty[11] = green;
    std::vector<std::string> options = {"-c:a", "flac", "-metadata", "title=Twenty"};
    for (int i = 0; i < 20; ++i)
        options.insert(options.end(), {"-metadata:s:v:" + std::to_string(i),
                                       std::string("comment=") + (i == 0 ? "Cover (back)" : i == 11 ? "Cover (front)" : "Other")});
    ASSERT_TRUE(tagged_file(odd + "/e twenty.flac", twenty, options));
    // Tags TagLib can't parse: an mp3 of noise after a broken ID3v2 header.
    bytes = "ID3\x04\x00\x00\x7F\x7F\x7F\x7F";
    for (int i = 0; i < 30000; ++i) bytes += static_cast<char>((i * 7919) % 251);
    write_bytes(odd + "/f junk.mp3", bytes);
    ASSERT_NO_FATAL_FAILURE(start());

    // Strings on the bus are valid UTF-8 with no control character left.
    const auto clean = [](const std::string& text) {
        for (const char c : text)
            if (static_cast<unsigned char>(c) < 0x20) return false;
        return text.find("\xFF") == std::string::npos && text.find("\xFE") == std::string::npos;
    };
    struct Expected {
        const char* file;
        std::string title;    // on the bus; the file name's when the tags say nothing
        const char* colour;   // of the art; empty for none
    };
    const Expected tracks[] = {
        {"a long", std::string(1024, 'x'), ""},
        {"b huge", "Huge", ""},
        {"c text", "Text", ""},
        {"d cut", "Cut Short", ""},
        {"e twenty", "Twenty", "green"},
        {"f junk", "f junk", ""},
    };
    for (const Expected& t : tracks) {
        const std::string what = std::string(t.file) + ": ";
        const std::string m = metadata_titled(t.title);
        ASSERT_TRUE(has(m, "\"xesam:title\" s \"" + t.title + "\"")) << what << m.substr(0, 300);
        const std::string text = with_text({"{{xesam:title}}|{{xesam:artist}}|{{xesam:album}}|{{xesam:url}}"});
        EXPECT_TRUE(clean(text)) << what << text.substr(0, 300);
        EXPECT_TRUE(has(text, "|file://")) << what << "the URL is still sent";
        if (std::string(t.file) == "a long") {
            EXPECT_TRUE(has(text, "|bad\xEF\xBF\xBD\xEF\xBF\xBD[31m end|")) << what << text.substr(1024);
        }
        const std::string art = art_of(m);
        if (*t.colour)
            EXPECT_EQ(colour_of(art, h.root / "pixel.rgb"), t.colour) << what << art;
        else
            EXPECT_EQ(art, "") << what;
        EXPECT_EQ(panel_value(frame(), "Track  : "), t.file) << what;
        s->send("n");
        next_frame();
    }
    const int status = quit(*s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The pictures an ended run left are gone once the player is on the bus,
// and its own go at every way out through the shutdown.
TEST_F(TrackTagsOnTheBus, EveryShutdownTakesThePicturesAway) {
    const std::string red = h.root / "red.png";
    ASSERT_TRUE(solid_picture(red, "red"));
    ASSERT_TRUE(tagged_file(h.track("a.mp3"), {red}, {"-c:a", "libmp3lame", "-metadata", "title=Covered"}));
    enum class End { key_q, ctrl_c, term, hup, quit_call };
    struct Way {
        const char* name;
        End end;
    };
    const Way ways[] = {{"q", End::key_q},
                        {"Ctrl-C", End::ctrl_c},
                        {"SIGTERM", End::term},
                        {"SIGHUP", End::hup},
                        {"Quit", End::quit_call}};
    fs::create_directories(covers);
    for (const Way& way : ways) {
        // Left by a run that ended without its shutdown: pid 2^22 + 1 is past any pid Linux gives.
        const std::string stale = covers + "/4194305-" + std::string(32, '0') + ".jpg";
        std::ofstream(stale) << "stale";
        ASSERT_NO_FATAL_FAILURE(start());
        const std::string art = art_of(metadata_titled("Covered"));
        ASSERT_FALSE(art.empty()) << way.name;
        EXPECT_FALSE(fs::exists(stale)) << way.name << ": the last run's picture is still there";
        switch (way.end) {
            case End::key_q: s->send("q"); break;
            case End::ctrl_c: s->send("\x03"); break;
            case End::term: ::kill(s->pid(), SIGTERM); break;
            case End::hup: ::kill(s->pid(), SIGHUP); break;
            case End::quit_call:
                run_client(*s, bus, {"busctl", "--user", "call", BUS_NAME, OBJECT, "org.mpris.MediaPlayer2", "Quit"});
                break;
        }
        const int status = s->wait_exit(10);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << way.name << " status " << status;
        EXPECT_TRUE(pictures().empty()) << way.name << ": " << (pictures().empty() ? "" : pictures().front());
    }
}

// Without a runtime folder to write to, the desktop gets no embedded picture
// and everything else as before: the tags, and the folder's own cover.
TEST_F(TrackTagsOnTheBus, NoRuntimeFolderLeavesTheArtOut) {
    for (const bool read_only : {false, true}) {
        const std::string what = read_only ? "read-only: " : "missing: ";
        if (read_only && ::geteuid() == 0) continue;  // root writes anywhere
        fs::remove_all(runtime);
        if (read_only) {
            fs::create_directories(runtime);
            ::chmod(runtime.c_str(), 0500);
        }
        const std::string red = h.root / "red.png";
        ASSERT_TRUE(solid_picture(red, "red"));
        fs::create_directories(h.music + "/With");
        ASSERT_TRUE(tagged_file(h.music + "/With/a.mp3", {red},
                                {"-c:a", "libmp3lame", "-metadata", "title=Still Tagged", "-metadata", "album=Kept"}));
        ASSERT_NO_FATAL_FAILURE(start());
        const std::string m = metadata_titled("Still Tagged");
        EXPECT_TRUE(has(m, "\"xesam:album\" s \"Kept\"")) << what << m;
        EXPECT_FALSE(has(m, "mpris:artUrl")) << what << m;
        const int status = quit(*s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << status;
        ::chmod(runtime.c_str(), 0700);
    }
}

}  // namespace
