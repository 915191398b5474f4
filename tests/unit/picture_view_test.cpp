// Files whose tags carry pictures of every declared size, around audio that
// ffmpeg made: a picture over the limit is left out of what TagLib reads,
// from its headers alone, and the rest of the tags, the pictures within the
// limit and the length all read as before. Broken sizes leave the file as
// it is.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "library/length_probe.h"
#include "library/picture_view.h"
#include "library/taglib_stream.h"
#include "library/track_tags.h"
#include "support/encoded_audio.h"
#include "support/picture_files.h"
#include "support/temp_dir.h"

namespace {

// Odd on purpose: the WAV case leaves out a picture of LARGE bytes and the AIFF case one of LARGE
// + 1, so both parities are tried against the padding of chunks.
constexpr std::uint64_t LARGE = 200'000'001;  // a 200 MB picture: a hole in the file
// Far enough over the limit that rounding down to a multiple of three, as the Ogg cases do, still
// leaves it over: the rounding drops two bytes at most.
constexpr std::uint64_t JUST_OVER = PICTURE_MAX_BYTES + 70'000;  // Ogg's are written out
// The ID3v2 picture type of a back cover. The small picture gets it so that it differs from the
// front cover before it.
constexpr int BACK = 4;

// Three seconds of tone in each format, made once.
class Sources {
public:
    static const Sources& get() {
        // Made on the first call and kept until the program ends, so later cases and tests reuse
        // the same encoded files.
        static const Sources sources;
        return sources;
    }
    std::string operator()(const std::string& name) const { return dir_ / name; }

private:
    Sources() {
        // An ID3v2 version of 0 makes ffmpeg write no tag at the front of the MP3, so the tag that
        // mp3_with_tag puts there is the only one. The title given to the M4A is the one its cases
        // expect. A failed encoding is reported without stopping the test that asked first.
        if (!encode_all({{dir_ / "tone.mp3", tone_source(3), lame({"-b:a", "128k", "-id3v2_version", "0"})},
                         {dir_ / "tone.ogg", tone_source(3), {"-c:a", "libvorbis"}},
                         {dir_ / "tone.opus", tone_source(3), {"-c:a", "libopus"}},
                         {dir_ / "tone.m4a", tone_source(3), {"-c:a", "aac", "-metadata", "title=Mp4 Title"}},
                         {dir_ / "tone.wav", tone_source(3), {"-c:a", "pcm_s16le"}},
                         {dir_ / "tone.aiff", tone_source(3), {"-c:a", "pcm_s16be"}}}))
            ADD_FAILURE() << "ffmpeg could not make the sources";
    }
    TempDir dir_{"picture-sources"};
};

void mp3_with_tag(const std::string& path, const Spans& tag) {
    Spans file = tag;
    file.push_back({file_bytes(Sources::get()("tone.mp3"))});
    write_spans(path, file);
}

// Changes only what the frame's header declares; the body keeps its real length, so the two
// disagree. The field is given as raw bytes, four of them.
Id3Frame sized(Id3Frame frame, std::string size_field) {
    frame.size_field = std::move(size_field);
    return frame;
}

// What a case's reads should give.
struct Case {
    const char* what;
    const char* file;
    std::function<void(const std::string&)> make;
    std::string title;
    std::size_t picture = 0;     // the chosen picture's bytes; 0 for none
    bool viewed = false;         // a picture left out
    std::uint64_t left_out = 0;  // at least this many bytes, when viewed
    // False where probe_length should find no length at all; otherwise about the tone's three
    // seconds.
    bool has_length = true;
};

// Counts holes too, so a 200 MB picture weighs in full here though it was never written out.
std::uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

TEST(PictureView, OversizedPicturesAreLeftOutAndTheRestReadsAsBefore) {
    const Sources& src = Sources::get();
    // The returned function runs later, in the loop, so it keeps its own copies of the source name
    // and the comments; src refers to the static Sources and may be held by reference.
    const auto ogg = [&](const std::string& source, std::vector<Spans> comments) {
        return [source, comments, &src](const std::string& path) { write_ogg_with_comments(src(source), path, comments); };
    };
    // A picture's second number, where given, is the size its data atom declares in place of the
    // true one.
    const auto m4a = [&](std::vector<Mp4Picture> pictures) {
        return [pictures, &src](const std::string& path) { write_m4a_with_covers(src("tone.m4a"), path, pictures); };
    };
    const Case cases[] = {
        {"ID3v2.4: a 200 MB front cover, then a small back cover", "v24.mp3",
         [](const std::string& p) {
             mp3_with_tag(p, id3v2_tag(4, {id3_text("TIT2", "Four"), id3_picture(LARGE), id3_picture(999, BACK),
                                           id3_text("TPE1", "After")}));
         },
         "Four", 999, true, LARGE},
        {"ID3v2.3: the same", "v23.mp3",
         [](const std::string& p) {
             mp3_with_tag(p, id3v2_tag(3, {id3_text("TIT2", "Three"), id3_picture(LARGE), id3_picture(999, BACK)}));
         },
         "Three", 999, true, LARGE},
        {"ID3v2.3: a picture of the limit is kept", "limit.mp3",
         [](const std::string& p) {
             // The frame is longer than PICTURE_MAX_BYTES, since its MIME type and other fields
             // come before the picture. Judging by the frame's size alone would wrongly drop it.
             mp3_with_tag(p, id3v2_tag(3, {id3_text("TIT2", "Limit"), id3_picture(PICTURE_MAX_BYTES)}));
         },
         "Limit", PICTURE_MAX_BYTES, false},
        {"ID3v2.3: a byte over the limit is left out, judged by its fields", "over.mp3",
         [](const std::string& p) {
             mp3_with_tag(p, id3v2_tag(3, {id3_text("TIT2", "Over"), id3_picture(PICTURE_MAX_BYTES + 1),
                                           id3_picture(999, BACK)}));
         },
         "Over", 999, true, PICTURE_MAX_BYTES},
        {"ID3v2.4: a frame whose size says 0xFFFFFFFF ends the frames", "ffff.mp3",
         [](const std::string& p) {
             // The title stands before the bad frame and is still read. Nothing is left out, as
             // the declared size is not taken for a large picture.
             mp3_with_tag(p, id3v2_tag(4, {id3_text("TIT2", "Huge Size"),
                                           sized(id3_picture(999), "\xFF\xFF\xFF\xFF")}));
         },
         "Huge Size", 0, false},
        {"ID3v2.3: a frame of no bytes ends the frames before the picture", "zero.mp3",
         [](const std::string& p) {
             // The picture is over the limit, yet no view is expected: the frames end before it is
             // reached. The zeros are built by count because a literal would end at its first one.
             mp3_with_tag(p, id3v2_tag(3, {id3_text("TIT2", "Zero"), sized(id3_text("TPE1", ""), std::string(4, '\0')),
                                           id3_picture(JUST_OVER)}));
         },
         "Zero", 0, false},
        {"ID3v2.4: a tag that says it runs 200 MB past the end of the file", "past.mp3",
         [](const std::string& p) {
             // A synch-safe size holds 7 bits a byte, so four bytes reach 268,435,455; both
             // 200,000,000 and LARGE fit.
             mp3_with_tag(p, id3v2_tag(4, {id3_text("TIT2", "Past"), id3_picture(999)}, 64,
                                       synch_safe_of(200'000'000)));
         },
         // TagLib reads what there is of it, the picture too, and no audio after it.
         "Past", 999, false, 0, false},
        {"ID3v2.4: a picture that runs past the end of its tag", "beyond.mp3",
         [](const std::string& p) {
             mp3_with_tag(p, id3v2_tag(4, {id3_text("TIT2", "Beyond"), sized(id3_picture(999), synch_safe_of(LARGE))}));
         },
         "Beyond", 0, false},
        {"WAV: an id3 chunk of a 200 MB front cover (an odd count left out), then a small one", "id3.wav",
         [&src](const std::string& p) {
             // RIFF chunks are padded to an even length, so leaving out an odd count changes
             // whether the id3 chunk needs its pad byte.
             write_riff_with_id3(src("tone.wav"), p,
                                 id3v2_tag(3, {id3_text("TIT2", "Wav"), id3_picture(LARGE), id3_picture(999, BACK)}));
         },
         "Wav", 999, true, LARGE},
        {"AIFF: the same, an even count left out", "id3.aiff",
         [&src](const std::string& p) {
             write_riff_with_id3(src("tone.aiff"), p,
                                 id3v2_tag(4, {id3_text("TIT2", "Aiff"), id3_picture(LARGE + 1), id3_picture(999, BACK)}));
         },
         "Aiff", 999, true, LARGE},
        {"Ogg Vorbis: a front cover just over the limit, then a small one", "vorbis.ogg",
         ogg("tone.ogg", {comment("TITLE=Vorbis"), xiph_picture(JUST_OVER / 3 * 3), comment("ARTIST=After"),
                          xiph_picture(999)}),
         "Vorbis", 999, true, JUST_OVER},
        {"Opus: the same", "opus.opus",
         ogg("tone.opus", {comment("TITLE=Opus"), xiph_picture(JUST_OVER / 3 * 3), xiph_picture(999)}), "Opus", 999,
         true, JUST_OVER},
        {"Ogg Vorbis: a picture of small bytes that declares 200 MB", "declared.ogg",
         ogg("tone.ogg", {comment("TITLE=Declared"), xiph_picture(PICTURE_MAX_BYTES + 3, LARGE), xiph_picture(999)}),
         "Declared", 999, true, PICTURE_MAX_BYTES},
        {"Ogg Vorbis: a comment whose length says 0xFFFFFFFF", "ffff.ogg",
         [&src](const std::string& p) {
             write_ogg_with_comments(src("tone.ogg"), p, {comment("TITLE=Long"), xiph_picture(999)});
             std::string bytes = file_bytes(p);
             // A Vorbis comment follows its four-byte length, so the length to spoil lies just
             // before the key. Four bytes replace four, and nothing else moves.
             const std::size_t at = bytes.find("METADATA_BLOCK_PICTURE=");
             bytes.replace(at - 4, 4, "\xFF\xFF\xFF\xFF");
             write_spans(p, {{bytes}});
         },
         "Long", 0, false},
        {"MP4: a 200 MB cover, then a small one", "covr.m4a", m4a({{LARGE}, {999}}), "Mp4 Title", 999, true, LARGE},
        {"MP4: a data atom whose size says 0xFFFFFFFF", "ffff.m4a", m4a({{999, 0xFFFFFFFF}}), "Mp4 Title", 0, false},
        {"MP4: a data atom of no size", "zero.m4a", m4a({{999, 0}}), "Mp4 Title", 0, false},
    };
    TempDir dir("picture-view");
    for (const Case& c : cases) {
        const std::string path = dir / c.file;
        c.make(path);
        SCOPED_TRACE(c.what);

        // Opened apart from the reads by path below, so the view's parts can be checked on their
        // own.
        const UniqueFd fd = open_regular_file(path.c_str());
        const auto parts = view_without_oversized_pictures(fd.get());
        EXPECT_EQ(parts.has_value(), c.viewed);
        if (parts && c.viewed) {
            std::uint64_t viewed = 0;
            for (const ViewPart& part : *parts) viewed += static_cast<std::uint64_t>(part.length);
            // Added rather than subtracted, as the unsigned difference would wrap if too little
            // were in the file.
            EXPECT_LE(viewed + c.left_out, file_size(path));
        }

        const auto tags = read_file_tags(path);
        ASSERT_TRUE(tags.has_value());
        EXPECT_EQ(tags->tags.title, c.title);
        // Where a small picture follows a large one, 999 shows that the choice fell on the one
        // that was kept.
        EXPECT_EQ(tags->picture.size(), c.picture);
        if (c.picture > 0) {
            EXPECT_EQ(tags->picture_extension, "jpg");
        }
        const auto length = probe_length(path);
        ASSERT_EQ(length.has_value(), c.has_length);
        if (length) {
            // Were a 200 MB picture taken for audio at 128 kb/s, it would add some 12,500 s.
            EXPECT_NEAR(*length, 3.0, 0.1);
        }
        // Removed before the next case, so the large files do not pile up.
        std::filesystem::remove(path);
    }
}

// The view reads as the file would have read had the picture never been in
// it: TagLib is given the file's own bytes, the sizes that changed, and no
// more than it asked for.
TEST(PictureView, TheViewReadsInPartsAndNoFurtherThanItsEnd) {
    TempDir dir("picture-parts");
    const std::string path = dir / "parts";
    write_spans(path, {{"0123456789abcdefghij"}});
    StoppableStream file(open_regular_file(path.c_str()), path, {});
    // Offsets count from 0: 3 bytes at 2 are "234", 5 at 15 are "fghij". The part at -1 is not in
    // the file and brings its own bytes, "XY".
    PartsStream view(file, {{2, 3, {}}, {-1, 2, "XY"}, {15, 5, {}}});
    EXPECT_EQ(view.length(), 10);
    EXPECT_EQ(view.readBlock(100), TagLib::ByteVector("234XYfghij"));
    EXPECT_EQ(view.tell(), 10);
    EXPECT_TRUE(view.readBlock(10).isEmpty());
    // Seven back from the end at 10 is 3, the "X"; the read crosses into the last part and stops
    // at 6.
    view.seek(-7, TagLib::IOStream::End);
    EXPECT_EQ(view.readBlock(3), TagLib::ByteVector("XYf"));
    view.seek(-100, TagLib::IOStream::Current);
    EXPECT_EQ(view.tell(), 6) << "a seek before the start moves nothing";
    view.seek(1);
    EXPECT_EQ(view.readBlock(2), TagLib::ByteVector("34"));
}

// A stop asked for while the view is made, or read, leaves TagLib nothing.
TEST(PictureView, AStopRequestStopsThePreScanAndTheReads) {
    TempDir dir("picture-stop");
    const std::string path = dir / "stop.mp3";
    mp3_with_tag(path, id3v2_tag(4, {id3_text("TIT2", "Stopped"), id3_picture(LARGE)}));
    std::stop_source stop;
    // Asked for before the first call, so each read given the token finds the stop already set.
    stop.request_stop();
    EXPECT_FALSE(read_file_tags(path, stop.get_token()).has_value());
    EXPECT_FALSE(probe_length(path, stop.get_token()).has_value());
    const UniqueFd fd = open_regular_file(path.c_str());
    EXPECT_FALSE(view_without_oversized_pictures(fd.get(), stop.get_token()).has_value());
    // Without the token the same descriptor gives a view, so the empty answer above came from the
    // stop and not from a file with nothing to leave out.
    EXPECT_TRUE(view_without_oversized_pictures(fd.get()).has_value());
}

}  // namespace
