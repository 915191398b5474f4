#include "library/length_probe.h"

#include <mpg123.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <taglib/aifffile.h>
#include <taglib/fileref.h>
#include <taglib/mpegfile.h>
#include <taglib/xingheader.h>

#include "library/taglib_stream.h"
#include "system/unique_fd.h"

namespace {

// A stoppable source for libmpg123 too, which reads through these two
// callbacks. It asks for a frame's header and then its body, two reads a
// frame: a buffer turns some 700,000 system calls for a 100 MB file into
// under 2,000.
struct Mp3Source {
    UniqueFd fd;
    std::stop_token stop;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(64 * 1024);
    std::size_t next = 0;  // the unread part of the buffer is [next, end)
    std::size_t end = 0;
    off_t file_offset = 0;  // of the byte after the buffer's end

    off_t position() const { return file_offset - static_cast<off_t>(end - next); }
};

mpg123_ssize_t read_source(void* handle, void* out, std::size_t count) {
    auto& source = *static_cast<Mp3Source*>(handle);
    if (source.stop.stop_requested()) return -1;
    if (source.next == source.end) {
        ssize_t n;
        do n = ::read(source.fd.get(), source.buffer.data(), source.buffer.size());
        while (n < 0 && errno == EINTR);
        if (n <= 0) return n;
        source.next = 0;
        source.end = static_cast<std::size_t>(n);
        source.file_offset += n;
    }
    const std::size_t given = std::min(count, source.end - source.next);
    std::memcpy(out, source.buffer.data() + source.next, given);
    source.next += given;
    return static_cast<mpg123_ssize_t>(given);
}

off_t seek_source(void* handle, off_t offset, int whence) {
    auto& source = *static_cast<Mp3Source*>(handle);
    const off_t target = whence == SEEK_CUR ? source.position() + offset : offset;
    const off_t buffer_start = source.file_offset - static_cast<off_t>(source.end);
    if (whence != SEEK_END && target >= buffer_start && target <= source.file_offset) {
        source.next = static_cast<std::size_t>(target - buffer_start);
        return target;
    }
    const off_t reached =
        whence == SEEK_END ? ::lseek(source.fd.get(), offset, SEEK_END) : ::lseek(source.fd.get(), target, SEEK_SET);
    if (reached < 0) return reached;
    source.file_offset = reached;
    source.next = source.end = 0;
    return reached;
}

struct Mpg123Deleter {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};

// No MPEG audio stream carries more than this (free-format Layer III tops out
// at 640 kb/s): frames found at a higher rate are chance matches in a file
// that is mostly something else.
constexpr double MAX_MPEG_BYTES_PER_SECOND = 640000.0 / 8;

// Every frame of the stream parsed, none decoded: exact for VBR without a
// header frame, at the cost of reading the whole file. libmpg123's scan
// stops where the frames stop, so zeros or junk after them add nothing.
std::optional<double> count_mp3_frames(const std::string& path, std::stop_token stop) {
    Mp3Source source{open_regular_file(path.c_str()), std::move(stop)};
    if (!source.fd) return std::nullopt;
    int error = MPG123_OK;
    const std::unique_ptr<mpg123_handle, Mpg123Deleter> mh(mpg123_new(nullptr, &error));
    if (!mh) return std::nullopt;
    // The frames are all that is counted: an ID3v2 tag is skipped, not
    // parsed, which would hold the whole of it, pictures and all, in memory.
    mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_SKIP_ID3V2, 0.0);
    if (mpg123_replace_reader_handle(mh.get(), read_source, seek_source, nullptr) != MPG123_OK) return std::nullopt;
    if (mpg123_open_handle(mh.get(), &source) != MPG123_OK) return std::nullopt;
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    std::optional<double> length;
    off_t first_frame = -1;
    off_t last_indexed_frame = -1;
    if (mpg123_getformat(mh.get(), &rate, &channels, &encoding) == MPG123_OK && rate > 0) {
        first_frame = mpg123_framepos(mh.get());
        if (mpg123_scan(mh.get()) == MPG123_OK) {
            const off_t samples = mpg123_length(mh.get());
            if (samples > 0) length = static_cast<double>(samples) / static_cast<double>(rate);
            // The scan indexes every frame, or every step-th of a long stream.
            off_t* offsets = nullptr;
            off_t step = 0;
            std::size_t fill = 0;
            if (mpg123_index(mh.get(), &offsets, &step, &fill) == MPG123_OK && fill > 0)
                last_indexed_frame = offsets[fill - 1];
        }
    }
    mpg123_close(mh.get());
    if (!length || first_frame < 0 || last_indexed_frame < first_frame) return std::nullopt;
    // The bytes the frames span, not the file's: what follows them is no part
    // of the stream. Chance matches scattered through something else span far
    // more than their length could fill.
    const auto span = static_cast<double>(last_indexed_frame - first_frame);
    if (span / *length > MAX_MPEG_BYTES_PER_SECOND) return std::nullopt;
    return length;
}

// A frame at any usual bit rate is under 2 kB, and so is an ID3v1 tag after
// the last one.
constexpr long FRAME_SLACK_BYTES = 2048;

// A header frame is trusted only where the file agrees with it: the file
// ends where it says the stream ends, and a frame sits right before that
// point. A file cut short, padded, or cut and padded back to its old size
// is counted frame by frame instead.
bool header_frame_holds(TagLib::MPEG::File& file, long first_frame, long audio_bytes,
                        const TagLib::MPEG::XingHeader& header) {
    const auto stated = static_cast<long>(header.totalSize());
    if (stated <= 0 || audio_bytes + FRAME_SLACK_BYTES < stated || audio_bytes > stated + FRAME_SLACK_BYTES)
        return false;
    const long last_frame = file.previousFrameOffset(first_frame + stated);
    return last_frame >= first_frame && first_frame + stated - last_frame <= FRAME_SLACK_BYTES;
}

std::optional<double> mp3_length(TagLib::MPEG::File& file, const std::string& path, std::stop_token stop) {
    const TagLib::MPEG::Properties* properties = file.audioProperties();
    // TagLib confirms the first frame by the one after it; without that pair
    // nothing in the file looks like MPEG audio.
    if (!properties || properties->lengthInMilliseconds() <= 0) return std::nullopt;
    const long first_frame = file.firstFrameOffset();
    const long audio_bytes = file.length() - first_frame;
    if (first_frame < 0 || audio_bytes <= 0) return std::nullopt;
    // A header frame counts every frame; otherwise TagLib's figure assumes
    // every frame is as long as the first, which only a CBR stream keeps to.
    if (const TagLib::MPEG::XingHeader* header = properties->xingHeader();
        header && header_frame_holds(file, first_frame, audio_bytes, *header))
        return properties->lengthInMilliseconds() / 1000.0;
    return count_mp3_frames(path, std::move(stop));
}

// TagLib takes an AIFF-C's frame count for its length in samples, which holds
// where a frame is one sample: PCM in either byte order, floats, A-law and
// µ-law. IMA ADPCM packs 64 samples into a frame, and other codecs their own
// number; their length is left to the layer.
bool frames_are_samples(const TagLib::RIFF::AIFF::Properties& properties) {
    if (!properties.isAiffC()) return true;
    static constexpr std::array<const char*, 16> per_sample = {"NONE", "sowt", "twos", "raw ", "fl32", "FL32",
                                                               "fl64", "FL64", "in24", "in32", "42ni", "23ni",
                                                               "alaw", "ALAW", "ulaw", "ULAW"};
    const TagLib::ByteVector type = properties.compressionType();
    return std::any_of(per_sample.begin(), per_sample.end(),
                       [&](const char* id) { return type == TagLib::ByteVector(id, 4); });
}

}  // namespace

std::optional<double> probe_length(const std::string& path, std::stop_token stop) {
    silence_taglib();
    TagLibInput input(path, stop);
    if (!input.stream()) return std::nullopt;
    const TagLib::FileRef ref(input.stream(), true, TagLib::AudioProperties::Average);
    if (ref.isNull() || !ref.audioProperties()) return std::nullopt;
    std::optional<double> length;
    const auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(ref.file());
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file()))
        length = mp3_length(*mpeg, path, stop);
    else if (aiff && aiff->audioProperties() && !frames_are_samples(*aiff->audioProperties()))
        return std::nullopt;
    else if (const int ms = ref.audioProperties()->lengthInMilliseconds(); ms > 0)
        length = ms / 1000.0;
    // Whatever was read after a stop request is not to be trusted.
    if (stop.stop_requested() || !length || !(*length > 0 && *length < 1e9)) return std::nullopt;
    return length;
}
