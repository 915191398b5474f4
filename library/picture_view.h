#pragma once

// A file as TagLib is shown it: each embedded picture whose declared size is
// over PICTURE_MAX_BYTES left out, judged from its headers and never read,
// so a 200 MB picture costs its headers and not 200 MB. The pictures are an
// ID3v2 tag's APIC frames (a tag at the start of the file: mp3, FLAC, TTA,
// Monkey's Audio, WavPack; or in a WAV's or an AIFF's "ID3 " chunk), the
// METADATA_BLOCK_PICTURE and COVERART comments of Ogg Vorbis and Opus, and
// the pictures of an MP4's covr item. A FLAC metadata block, a PICTURE or
// the comments that may hold one, in FLAC or in Ogg, sizes itself in 24
// bits, and so never holds a picture over the limit.
//
// The view is the file's own bytes in parts, with a few bytes made here
// where a size field changes (a tag's size, an atom's, a comment count) and,
// for Ogg, the pages that carry the comment packet paged again without the
// picture. Anything the pre-scan is unsure of leaves the file as it is.

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <taglib/tiostream.h>

// A picture outside these sizes is passed over.
inline constexpr std::size_t PICTURE_MIN_BYTES = 32;
inline constexpr std::size_t PICTURE_MAX_BYTES = 16 * 1024 * 1024;

// `length` bytes of the file from `file_offset`, or, where file_offset is
// below 0, the bytes made here.
struct ViewPart {
    long long file_offset = -1;
    long long length = 0;
    std::string bytes;
};

// The parts of the regular file open at `fd` without its oversized
// pictures; nothing when there is none, when the file is in any doubt (it is
// then best read as it is), or once a stop is asked for. Reads headers only,
// seeking over bodies, with pread (the descriptor's offset is left alone);
// its memory is bounded by the pages and frames it walks, not by any size
// the file declares.
std::optional<std::vector<ViewPart>> view_without_oversized_pictures(int fd, std::stop_token stop = {});

// The parts laid end to end, as the view's readers find their bytes.
class ViewLayout {
public:
    explicit ViewLayout(std::vector<ViewPart> parts);
    long long length() const { return length_; }
    std::size_t size() const { return parts_.size(); }
    const ViewPart& part(std::size_t i) const { return parts_[i]; }
    long long start(std::size_t i) const { return starts_[i]; }
    // The part that holds `at`, which is below length().
    std::size_t part_at(long long at) const;

private:
    std::vector<ViewPart> parts_;
    std::vector<long long> starts_;  // of each part, in the view
    long long length_ = 0;
};

// The parts read through `file` as one stream, read-only. Reads ask `file`
// for no more than the part they fall in, and stop when it gives nothing
// more (a stop request).
class PartsStream final : public TagLib::IOStream {
public:
    PartsStream(TagLib::IOStream& file, std::vector<ViewPart> parts);

    TagLib::FileName name() const override { return file_.name(); }
    TagLib::ByteVector readBlock(unsigned long length) override;
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return file_.isOpen(); }
    void seek(long offset, Position p = Beginning) override;
    void clear() override { file_.clear(); }
    long tell() const override { return static_cast<long>(position_); }
    long length() override { return static_cast<long>(layout_.length()); }
    void truncate(long) override {}

private:
    TagLib::IOStream& file_;
    ViewLayout layout_;
    long long position_ = 0;
};
