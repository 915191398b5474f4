// Writes a file whose tags carry a picture of a given size around audio
// that ffmpeg made, for bench/large_picture.sh.
//
//   orvane_picture_fixture mp3|ogg|opus|m4a SOURCE OUT PICTURE_BYTES
//   orvane_picture_fixture frames|pictures SOURCE OUT FRAMES
//
// mp3: an ID3v2.4 tag (title, artist, the picture) before SOURCE's frames;
// ogg, opus: SOURCE's comment packet replaced by a title, an artist and a
// METADATA_BLOCK_PICTURE; m4a: a covr item added to SOURCE's ilst. frames:
// an ID3v2.3 tag of FRAMES small text frames, a title first, before SOURCE's
// frames; pictures: the same of a title and FRAMES pictures of 1 kB, the
// front cover last.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/picture_files.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s mp3|ogg|opus|m4a|frames|pictures SOURCE OUT COUNT\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const std::string source = argv[2];
    const std::string out = argv[3];
    const auto count = std::strtoull(argv[4], nullptr, 10);
    const std::uint64_t picture = count / 3 * 3;
    try {
        if (kind == "mp3") {
            Spans file = id3v2_tag(4, {id3_text("TIT2", "Large Picture"), id3_text("TPE1", "Bench"), id3_picture(picture)});
            file.push_back({file_bytes(source)});
            write_spans(out, file);
        } else if (kind == "frames") {
            std::vector<Id3Frame> frames;
            for (std::uint64_t i = 0; i < count; ++i)
                frames.push_back(i == 0 ? id3_text("TIT2", "Many Frames") : id3_text("TXXX", "x" + std::to_string(i) + '\0' + "y"));
            Spans file = id3v2_tag(3, frames);
            file.push_back({file_bytes(source)});
            write_spans(out, file);
        } else if (kind == "pictures") {
            std::vector<Id3Frame> frames = {id3_text("TIT2", "Many Pictures")};
            for (std::uint64_t i = 0; i < count; ++i) frames.push_back(id3_picture(1024, i == count - 1 ? 3 : 0));
            Spans file = id3v2_tag(3, frames);
            file.push_back({file_bytes(source)});
            write_spans(out, file);
        } else if (kind == "ogg" || kind == "opus") {
            write_ogg_with_comments(source, out,
                                    {comment("TITLE=Large Picture"), comment("ARTIST=Bench"), xiph_picture(picture)});
        } else if (kind == "m4a") {
            write_m4a_with_covers(source, out, {{picture}});
        } else {
            std::fprintf(stderr, "no such kind: %s\n", kind.c_str());
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
