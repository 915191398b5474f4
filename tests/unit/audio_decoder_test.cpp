#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "library/audio_formats.h"
#include "playback/audio_decoder.h"
#include "support/ape_file.h"
#include "support/audio_files.h"
#include "support/encoded_audio.h"
#include "support/sweep_audio.h"
#include "support/temp_dir.h"
#include "system/unique_fd.h"

namespace {

constexpr std::size_t RATE = AudioDecoder::RATE;

using Samples = std::vector<std::int16_t>;  // interleaved stereo

// Everything the decoder gives, in uneven chunks; stops at `limit` frames
// so a decoder that never ends fails the test instead of hanging it.
Samples decode_all(AudioDecoder& d, std::size_t limit = 120 * RATE) {
    Samples out;
    std::vector<std::int16_t> chunk(2 * 4096);
    std::size_t ask = 1;
    while (out.size() / 2 < limit) {
        const std::size_t n = d.decode(chunk.data(), ask);
        if (n == 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(2 * n));
        ask = ask % 3001 + 977;
    }
    return out;
}

std::size_t frames_of(const Samples& s) { return s.size() / 2; }

std::vector<double> left_of(const Samples& s, std::size_t from, std::size_t count) {
    std::vector<double> out;
    for (std::size_t f = from; f < from + count && f < frames_of(s); ++f) out.push_back(s[2 * f]);
    return out;
}

// The shift of `part` (read from `from` of a decode) against `whole` that
// matches best, within +-`reach` frames, and how well (normalised
// correlation, 1 is identical).
struct Alignment {
    long lag = 0;
    double correlation = 0;
};
Alignment align(const Samples& whole, std::size_t from, const Samples& part, std::size_t count, long reach = 48) {
    const auto p = left_of(part, 0, count);
    Alignment best{0, -2};
    for (long lag = -reach; lag <= reach; ++lag) {
        const long start = static_cast<long>(from) + lag;
        if (start < 0) continue;
        const auto w = left_of(whole, static_cast<std::size_t>(start), p.size());
        if (w.size() < p.size() || p.empty()) continue;
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i < p.size(); ++i) {
            xy += p[i] * w[i];
            xx += p[i] * p[i];
            yy += w[i] * w[i];
        }
        const double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
        if (c > best.correlation) best = {lag, c};
    }
    return best;
}

double rms(const Samples& s, std::size_t from, std::size_t count) {
    return rms_of(s, 2 * from, 2 * (from + count));
}

Samples decode_path(const std::string& path) {
    auto d = AudioDecoder::open_file(path);
    if (!d) return {};
    return decode_all(*d);
}

std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

FfmpegArgs tone_at(double seconds, int rate, const std::string& layout) {
    return {"-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds) +
                ",aformat=channel_layouts=" + layout + "[out0]"};
}

// ---- every format the player plays ----

struct FormatCase {
    std::string extension;
    FfmpegArgs codec;
    long slack;  // frames the length may be off by: where nothing says the encoder's padding
};

const std::vector<FormatCase> FORMATS = {
    {".mp3", lame({"-b:a", "128k"}), 2},
    {".wav", {"-c:a", "pcm_s16le"}, 0},
    {".ogg", {"-c:a", "libvorbis"}, 2},
    {".flac", {"-c:a", "flac"}, 0},
    {".m4a", {"-c:a", "aac", "-b:a", "128k"}, 2},
    {".opus", {"-c:a", "libopus"}, 2},
    {".oga", {"-c:a", "flac"}, 0},
    {".aac", {"-c:a", "aac", "-b:a", "128k"}, 2048},  // ADTS: the priming and the last frame's padding stay
    {".aif", {"-c:a", "pcm_s16be"}, 0},
    {".aiff", {"-c:a", "pcm_s24be"}, 0},
    {".wv", {"-c:a", "wavpack"}, 0},
    {".wma", {"-c:a", "wmav2", "-b:a", "128k"}, 4096},  // no delay or padding is stored
    {".mka", {"-c:a", "libvorbis"}, 1024},  // Matroska stores no padding for Vorbis
    {".webm", {"-c:a", "libopus"}, 2},
};

TEST(AudioDecoder, EveryFormatThePlayerPlaysDecodes) {
    const TempDir dir("decoder");
    std::vector<Encoding> files;
    for (const FormatCase& f : FORMATS) files.push_back({dir / ("tone" + f.extension), tone_source(1.0), f.codec});
    ASSERT_TRUE(encode_all(files));
    std::vector<std::int16_t> mono(RATE);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / RATE)));
    write_ape(dir / "tone.ape", mono);

    for (const AudioFormat& format : AUDIO_FORMATS) {
        const std::string ext(format.extension);
        SCOPED_TRACE(ext);
        const auto it = std::find_if(FORMATS.begin(), FORMATS.end(), [&](const auto& f) { return f.extension == ext; });
        const long slack = it == FORMATS.end() ? 0 : it->slack;
        auto d = AudioDecoder::open_file(dir / ("tone" + ext));
        ASSERT_TRUE(d) << "not opened";
        const Samples s = decode_all(*d);
        EXPECT_TRUE(d->at_end());
        EXPECT_FALSE(d->failed());
        const long frames = static_cast<long>(frames_of(s));
        std::printf("[ format   ] %-5s %ld frames (%+ld)\n", ext.c_str(), frames, frames - static_cast<long>(RATE));
        EXPECT_LE(std::labs(frames - static_cast<long>(RATE)), slack);
        EXPECT_GT(rms(s, RATE / 4, RATE / 2), 0.05) << "silent";
        ASSERT_TRUE(d->duration_seconds().has_value());
        EXPECT_NEAR(*d->duration_seconds(), 1.0, 0.1);
    }
}

// ---- seeking to the exact sample ----

struct SeekCase {
    std::string name;
    std::string extension;
    FfmpegArgs codec;
    bool exact;
};
void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

const std::vector<SeekCase> SEEKS = {
    {"Wav", ".wav", {"-c:a", "pcm_s16le"}, true},
    {"Flac", ".flac", {"-c:a", "flac"}, true},
    {"Mp3", ".mp3", lame({"-b:a", "192k"}), false},
    {"Vorbis", ".ogg", {"-c:a", "libvorbis", "-q:a", "5"}, false},
    {"Opus", ".opus", {"-c:a", "libopus", "-b:a", "128k"}, false},
    {"Aac", ".m4a", {"-c:a", "aac", "-b:a", "192k"}, false},
    {"Flac48k", ".flac", {"-c:a", "flac", "-ar", "48000"}, false},
};

class SeekToSample : public ::testing::TestWithParam<SeekCase> {};

// After a seek, the first frame decoded is the one an unbroken decode has
// at that position: every sample for lossless files, and within a few
// samples (by cross-correlation against the unbroken decode) for the rest.
TEST_P(SeekToSample, FirstFrameIsTheOneAnUnbrokenDecodeHasThere) {
    const SeekCase& c = GetParam();
    const TempDir dir("decoder");
    const std::string path = dir / ("sweep" + c.extension);
    ASSERT_TRUE(encode_all({{path, sweep_source(8.0), c.codec}}));
    const Samples whole = decode_path(path);
    ASSERT_GE(frames_of(whole), 7 * RATE);

    auto d = AudioDecoder::open_file(path);
    ASSERT_TRUE(d);
    constexpr std::size_t WINDOW = 4096;
    // Forwards and back, to the start and to odd samples.
    for (const std::int64_t at : {231'525LL, 44'100LL, 0LL, 300'007LL, 12'345LL, 231'526LL}) {
        SCOPED_TRACE("frame " + std::to_string(at));
        ASSERT_TRUE(d->seek_to_frame(at));
        EXPECT_EQ(d->position(), at);
        Samples got(2 * WINDOW);
        std::size_t n = 0;
        while (n < WINDOW) {
            const std::size_t k = d->decode(got.data() + 2 * n, WINDOW - n);
            if (k == 0) break;
            n += k;
        }
        ASSERT_EQ(n, WINDOW);
        EXPECT_EQ(d->position(), at + static_cast<std::int64_t>(WINDOW));
        const auto from = static_cast<std::size_t>(at);
        if (c.exact) {
            const Samples want(whole.begin() + static_cast<std::ptrdiff_t>(2 * from),
                               whole.begin() + static_cast<std::ptrdiff_t>(2 * (from + WINDOW)));
            EXPECT_TRUE(got == want) << "differs from the unbroken decode";
            continue;
        }
        const Alignment a = align(whole, from, got, WINDOW);
        int worst = 0;
        for (std::size_t i = 0; i < 2 * WINDOW; ++i)
            worst = std::max(worst, std::abs(got[i] - whole[2 * from + i]));
        std::printf("[ seek     ] %-8s frame %7lld: lag %+ld, correlation %.6f, largest difference %d\n",
                    c.name.c_str(), static_cast<long long>(at), a.lag, a.correlation, worst);
        EXPECT_LE(std::labs(a.lag), 2);
        EXPECT_GT(a.correlation, 0.99);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SeekToSample, ::testing::ValuesIn(SEEKS),
                         [](const auto& case_info) { return case_info.param.name; });

// ---- gapless: a tone cut in two, each half encoded alone ----

constexpr std::size_t TONE_FRAMES = 2 * RATE;
// Not a zero crossing of the 440 Hz tone: a gap or an overlap at the seam shows.
constexpr std::size_t SPLIT = RATE + 37;

FfmpegArgs tone_part(std::size_t from, std::size_t to) {
    return {"-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=2,aformat=channel_layouts=stereo,atrim=start_sample=" +
                std::to_string(from) + ":end_sample=" + std::to_string(to) + ",asetpts=PTS-STARTPTS[out0]"};
}

struct GaplessCase {
    std::string name;
    std::string extension;
    FfmpegArgs codec;  // empty: encoded by the lame program
    long slack;        // frames each half's length may be off by
};
void PrintTo(const GaplessCase& c, std::ostream* os) { *os << c.name; }

const std::vector<GaplessCase> GAPLESS = {
    {"Wav", ".wav", {"-c:a", "pcm_s16le"}, 0},
    {"Flac", ".flac", {"-c:a", "flac"}, 0},
    {"Mp3", ".mp3", lame({"-b:a", "192k"}), 2},
    {"Mp3FromLame", ".mp3", {}, 2},
    {"Vorbis", ".ogg", {"-c:a", "libvorbis"}, 2},
    {"Opus", ".opus", {"-c:a", "libopus", "-b:a", "128k"}, 2},
    // The edit list that trims the encoder's priming and padding counts in
    // the movie's timescale, milliseconds as ffmpeg writes it: a length
    // within half of one, 22 samples.
    {"Aac", ".m4a", {"-c:a", "aac", "-b:a", "192k"}, 22},
};

class Gapless : public ::testing::TestWithParam<GaplessCase> {};

TEST_P(Gapless, HalvesDecodedOneAfterTheOtherAreTheWhole) {
    const GaplessCase& c = GetParam();
    const TempDir dir("decoder");
    const std::string whole_path = dir / "whole.wav";
    const std::string a = dir / ("a" + c.extension);
    const std::string b = dir / ("b" + c.extension);
    std::vector<Encoding> files = {{whole_path, tone_part(0, TONE_FRAMES), {"-c:a", "pcm_s16le"}}};
    if (c.codec.empty()) {
        files.push_back({dir / "a.wav", tone_part(0, SPLIT), {"-c:a", "pcm_s16le"}});
        files.push_back({dir / "b.wav", tone_part(SPLIT, TONE_FRAMES), {"-c:a", "pcm_s16le"}});
    } else {
        files.push_back({a, tone_part(0, SPLIT), c.codec});
        files.push_back({b, tone_part(SPLIT, TONE_FRAMES), c.codec});
    }
    ASSERT_TRUE(encode_all(files));
    if (c.codec.empty()) {
        for (const auto& [in, out] : {std::pair{dir / "a.wav", a}, std::pair{dir / "b.wav", b}})
            ASSERT_EQ(run_quiet({"lame", "--quiet", "-b", "192", in, out}), 0) << "lame did not run";
    }
    const Samples whole = decode_path(whole_path);
    const Samples first = decode_path(a);
    const Samples second = decode_path(b);
    ASSERT_EQ(frames_of(whole), TONE_FRAMES);
    const long first_off = static_cast<long>(frames_of(first)) - static_cast<long>(SPLIT);
    const long second_off = static_cast<long>(frames_of(second)) - static_cast<long>(TONE_FRAMES - SPLIT);
    Samples joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    // Where each half sits in the whole: the start of the first, the seam
    // (the second's first frames), and the end of the second.
    const Alignment start = align(whole, 0, first, 4096);
    const Alignment seam = align(whole, SPLIT, second, 4096);
    const Alignment end = align(whole, SPLIT - 4096, Samples(first.end() - std::min<std::ptrdiff_t>(8192, std::ssize(first)), first.end()), 4096);
    std::printf("[ gapless  ] %-11s halves %+ld and %+ld frames; first half's start lag %+ld, end lag %+ld, second "
                "half's lag %+ld (correlation %.4f)\n",
                c.name.c_str(), first_off, second_off, start.lag, end.lag, seam.lag, seam.correlation);
    EXPECT_LE(std::labs(first_off), c.slack);
    EXPECT_LE(std::labs(second_off), c.slack);
    EXPECT_LE(std::labs(start.lag), 2);
    EXPECT_LE(std::labs(end.lag), std::max(2L, c.slack));
    EXPECT_LE(std::labs(seam.lag), 2);
    EXPECT_GT(seam.correlation, 0.98);
    EXPECT_LE(std::labs(static_cast<long>(frames_of(joined)) - static_cast<long>(TONE_FRAMES)), 2 * c.slack);
}

INSTANTIATE_TEST_SUITE_P(Encoders, Gapless, ::testing::ValuesIn(GAPLESS),
                         [](const auto& case_info) { return case_info.param.name; });

// Opus is cut to its granule position at the end: its last samples come,
// not a frame's padding, nor fewer.
TEST(AudioDecoder, OpusDecodesToItsLastSample) {
    const TempDir dir("decoder");
    const std::string path = dir / "tone.opus";
    ASSERT_TRUE(encode_all({{path, tone_part(0, 50'000), {"-c:a", "libopus", "-b:a", "128k"}}}));
    const Samples s = decode_path(path);
    EXPECT_LE(std::labs(static_cast<long>(frames_of(s)) - 50'000), 2);
    // The tone runs to the last sample; the final 5 ms are as loud as the rest.
    EXPECT_GT(rms(s, frames_of(s) - 220, 220), 0.6 * rms(s, RATE / 2, RATE / 4));
}

// ---- rates and channel counts ----

struct ShapeCase {
    std::string name;
    int rate;
    std::string layout;
    std::string extension;
    FfmpegArgs codec;
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ShapeCase> SHAPES = {
    {"Mono8k", 8000, "mono", ".wav", {"-c:a", "pcm_s16le"}},
    {"Stereo192k", 192000, "stereo", ".flac", {"-c:a", "flac"}},
    {"FiveOne48k", 48000, "5.1", ".wav", {"-c:a", "pcm_s16le"}},
    {"FiveOne96k", 96000, "5.1", ".flac", {"-c:a", "flac"}},
    {"Mono22kMp3", 22050, "mono", ".mp3", lame({"-b:a", "64k"})},
    {"Stereo11kFloat", 11025, "stereo", ".wav", {"-c:a", "pcm_f32le"}},
};

class Shapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shapes, DecodeToStereoAt44100WithTheRightLength) {
    const ShapeCase& c = GetParam();
    const TempDir dir("decoder");
    const std::string path = dir / ("tone" + c.extension);
    ASSERT_TRUE(encode_all({{path, tone_at(1.5, c.rate, c.layout), c.codec}}));
    const Samples s = decode_path(path);
    EXPECT_LE(std::labs(static_cast<long>(frames_of(s)) - static_cast<long>(RATE * 3 / 2)), 2);
    // Both channels carry the tone.
    double left = 0, right = 0;
    for (std::size_t f = RATE / 2; f < RATE; ++f) {
        left += std::abs(s[2 * f]);
        right += std::abs(s[2 * f + 1]);
    }
    EXPECT_GT(left, 0);
    EXPECT_NEAR(left, right, 0.01 * left);
    EXPECT_GT(rms(s, RATE / 2, RATE / 2), 0.02);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Shapes, ::testing::ValuesIn(SHAPES),
                         [](const auto& case_info) { return case_info.param.name; });

// ---- bad input ----

std::string synchsafe(std::uint32_t v) {
    return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F), static_cast<char>((v >> 7) & 0x7F),
            static_cast<char>(v & 0x7F)};
}
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// An ID3v2.3 tag of `size` bytes (its header included) holding `frames`, padded.
std::string id3_tag(std::uint32_t size, const std::string& frames, std::uint32_t claimed_size = 0) {
    std::string tag = std::string("ID3\x03\x00\x00", 6) + synchsafe((claimed_size ? claimed_size : size) - 10) + frames;
    tag.resize(std::max<std::size_t>(tag.size(), size), '\0');
    return tag;
}
std::string id3_frame(const std::string& id, std::uint32_t claimed, const std::string& body) {
    return id + be32(claimed) + std::string(2, '\0') + body;
}

struct BadCase {
    std::string name;
    std::string file;  // its extension says what it claims to be
    // Makes the file from a good 1 s mp3, wav (a 44-byte header) and WavPack.
    std::function<std::string(const std::string& mp3, const std::string& wav, const std::string& wv)> make;
    std::size_t at_least;  // frames it must still decode
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

std::string random_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed;
    for (char& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

const std::vector<BadCase> BAD = {
    {"Id3FramePastItsTag", "a.mp3",
     [](const std::string& mp3, const std::string&, const std::string&) {
         return id3_tag(200, id3_frame("TIT2", 70'000, std::string("\0title", 6))) + mp3;
     },
     RATE * 9 / 10},
    {"Id3TagSizePastTheEnd", "a.mp3",
     [](const std::string& mp3, const std::string&, const std::string&) { return id3_tag(100, "", 0x0FFFFFF0) + mp3; }, 0},
    {"ZeroLengthId3Frame", "a.mp3",
     [](const std::string& mp3, const std::string&, const std::string&) {
         return id3_tag(100, id3_frame("TIT2", 0, "") + id3_frame("TPE1", 6, std::string("\0name", 6))) + mp3;
     },
     RATE * 9 / 10},
    {"TruncatedLastFrame", "a.mp3",
     [](const std::string& mp3, const std::string&, const std::string&) { return mp3.substr(0, mp3.size() - 150); }, RATE * 8 / 10},
    {"JunkAfterTheAudio", "a.mp3",
     [](const std::string& mp3, const std::string&, const std::string&) { return mp3 + random_bytes(20'000, 7); }, RATE * 9 / 10},
    {"RandomBytesAsMp3", "a.mp3", [](const std::string&, const std::string&, const std::string&) { return random_bytes(8'000, 1); }, 0},
    {"RandomBytesAsFlac", "a.flac", [](const std::string&, const std::string&, const std::string&) { return random_bytes(8'000, 2); }, 0},
    {"RandomBytesAsM4a", "a.m4a", [](const std::string&, const std::string&, const std::string&) { return random_bytes(8'000, 3); }, 0},
    {"EmptyFile", "a.wav", [](const std::string&, const std::string&, const std::string&) { return std::string(); }, 0},
    {"WavWithNoSamples", "a.wav", [](const std::string&, const std::string& wav, const std::string&) { return wav.substr(0, 44); }, 0},
    {"WavClaimingMoreThanItHolds", "a.wav",
     [](const std::string&, const std::string& wav, const std::string&) {
         std::string w = wav.substr(0, 44 + 4 * RATE / 2);
         w.replace(40, 4, std::string("\xF0\xFF\xFF\xFF", 4));
         return w;
     },
     RATE / 2 - 1},
    {"WavHeaderOfZeroChannels", "a.wav",
     [](const std::string&, const std::string& wav, const std::string&) {
         std::string w = wav;
         w.replace(22, 2, std::string("\0\0", 2));
         return w;
     },
     0},
    {"HalfAnMp3", "a.mp3", [](const std::string& mp3, const std::string&, const std::string&) { return mp3.substr(0, mp3.size() / 2); },
     RATE * 4 / 10},
    // An APEv2 tag at the end whose cover claims 1.6 GB: the demuxer would
    // allocate all of it for a few bytes.
    {"ApeTagItemClaimingGigabytes", "a.wv",
     [](const std::string&, const std::string&, const std::string& wv) {
         const std::string key("Cover Art (Front)\0a.bin\0", 24);
         const std::string item = le32(0x6000'0000) + le32(2) + key + std::string(64, 'x');
         return wv + item + "APETAGEX" + le32(2000) + le32(static_cast<std::uint32_t>(item.size() + 32)) + le32(1) +
                le32(0) + std::string(8, '\0');
     },
     RATE * 9 / 10},
    {"Mp3HeaderOnly", "a.mp3", [](const std::string& mp3, const std::string&, const std::string&) { return mp3.substr(0, 600); }, 0},
};

// The most address space this process has held, in KiB: an allocation the
// file asked for shows here even where its pages were never touched.
long vm_peak_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmPeak:")) return std::stol(line.substr(7));
    return 0;
}

// Sends this process's standard error to a file until restored, so a test
// can tell what a library printed there.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
        const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        std::fflush(stderr);
        if (file) ::dup2(file.get(), STDERR_FILENO);
    }
    ~StderrToFile() { restore(); }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;
    void restore() {
        if (!saved_) return;
        std::fflush(stderr);
        ::dup2(saved_.get(), STDERR_FILENO);
        saved_.reset();
    }

private:
    UniqueFd saved_;
};

class BadInput : public ::testing::TestWithParam<BadCase> {};

// Decodes what it can, or fails; never crashes, hangs or decodes without end.
TEST_P(BadInput, DecodesWhatItCanOrFails) {
    const BadCase& c = GetParam();
    const TempDir dir("decoder");
    ASSERT_TRUE(encode_all({{dir / "good.mp3", tone_source(1.0), lame({"-b:a", "128k"})},
                            {dir / "good.wv", tone_source(1.0), {"-c:a", "wavpack"}}}));
    write_tone_wav(dir / "good.wav", 440, 1.0, 0.5);
    const std::string path = dir / c.file;
    write_bytes(path, c.make(read_bytes(dir / "good.mp3"), read_bytes(dir / "good.wav"), read_bytes(dir / "good.wv")));
    const std::string printed = dir / "stderr";
    StderrToFile capture(printed);
    const long peak_before = vm_peak_kib();
    auto d = AudioDecoder::open_file(path);
    const long peak_growth = vm_peak_kib() - peak_before;
    Samples s;
    if (d) {
        s = decode_all(*d, 10 * RATE);
        EXPECT_TRUE(d->at_end()) << "still decoding past ten times the audio there is";
        // Seeking in what is left still ends.
        d->seek_to_frame(RATE / 3);
        decode_all(*d, 10 * RATE);
        EXPECT_TRUE(d->at_end());
    }
    capture.restore();
    EXPECT_LT(peak_growth, 256 * 1024) << "opening took address space the file asked for";
    EXPECT_EQ(read_bytes(printed), "") << "FFmpeg printed";
    if (c.at_least > 0) {
        ASSERT_TRUE(d) << "nothing opened";
    }
    EXPECT_GE(frames_of(s), c.at_least);
}

INSTANTIATE_TEST_SUITE_P(Files, BadInput, ::testing::ValuesIn(BAD), [](const auto& case_info) { return case_info.param.name; });

// A cover larger than what the probe reads, in the ID3 tag before the
// audio, still leaves the audio found after it.
TEST(AudioDecoder, Mp3WithACoverLargerThanTheProbeDecodes) {
    const TempDir dir("decoder");
    ASSERT_TRUE(encode_all({{dir / "good.mp3", tone_source(1.0), lame({"-b:a", "128k"})}}));
    const std::string cover = std::string("\0image/png\0\x03\0", 13) + random_bytes(2'400'000, 9);
    const std::string frame = id3_frame("APIC", static_cast<std::uint32_t>(cover.size()), cover);
    const std::string path = dir / "covered.mp3";
    write_bytes(path, id3_tag(static_cast<std::uint32_t>(frame.size() + 10), frame) + read_bytes(dir / "good.mp3"));
    EXPECT_EQ(frames_of(decode_path(path)), RATE);
}

// A file cut short while it is read ends the decode where the bytes end.
TEST(AudioDecoder, FileThatShrinksWhileReadEndsCleanly) {
    const TempDir dir("decoder");
    for (const std::string name : {"long.wav", "long.flac", "long.mp3"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        const FfmpegArgs codec = name.ends_with(".mp3") ? lame({"-b:a", "128k"})
                                 : name.ends_with(".flac") ? FfmpegArgs{"-c:a", "flac"}
                                                           : FfmpegArgs{"-c:a", "pcm_s16le"};
        ASSERT_TRUE(encode_all({{path, tone_source(6.0), codec}}));
        auto d = AudioDecoder::open_file(path);
        ASSERT_TRUE(d);
        std::vector<std::int16_t> chunk(2 * RATE);
        ASSERT_EQ(d->decode(chunk.data(), RATE), RATE);
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 3);
        const Samples rest = decode_all(*d, 10 * RATE);
        EXPECT_TRUE(d->at_end());
        EXPECT_LT(frames_of(rest), 5 * RATE) << "decoded bytes that are no longer there";
    }
}

// Nothing but a regular file is opened, and a FIFO with no writer does not hold the open.
TEST(AudioDecoder, OnlyRegularFilesOpen) {
    const TempDir dir("decoder");
    const std::string fifo = dir / "fifo.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.flac");
    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null"), dir / "folder.flac",
                                    dir / "missing.wav"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(AudioDecoder::open_file(path));
    }
}

// The same bytes from memory decode as from the file.
TEST(AudioDecoder, MemoryDecodesAsTheFileDoes) {
    const TempDir dir("decoder");
    const std::string path = dir / "tone.ogg";
    ASSERT_TRUE(encode_all({{path, tone_source(1.0), {"-c:a", "libvorbis"}}}));
    const std::string bytes = read_bytes(path);
    auto d = AudioDecoder::open_memory(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(d);
    EXPECT_EQ(decode_all(*d), decode_path(path));
}

}  // namespace
