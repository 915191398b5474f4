// Real lengths of real files: each fixture is encoded by ffmpeg, and the
// probe is held to the length of what ffmpeg decodes from it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/player.h"
#include "library/length_probe.h"
#include "support/ape_file.h"
#include "support/audio_files.h"
#include "support/encoded_audio.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

// Gives 0 for a path that can't be read, so a missing decoded file shows up as a sample of no
// length.
std::size_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// Keeps the first `bytes` of a file.
void cut_to(const std::string& path, std::size_t bytes) { std::filesystem::resize_file(path, bytes); }

// The junk is first written to a file of its own beside the target, then appended in binary mode
// and removed, so the target's existing bytes stay as they were.
void append_random(const std::string& path, std::size_t bytes) {
    const std::string junk = path + ".junk";
    write_random_bytes(junk, bytes);
    std::ifstream in(junk, std::ios::binary);
    std::ofstream(path, std::ios::binary | std::ios::app) << in.rdbuf();
    std::filesystem::remove(junk);
}

// What follows the frames: a download cut and padded, a damaged copy.
enum class Tail { none, zeros, junk, zeros_to_old_size };

// One encoded file and the damage done to it afterwards: the cut given by keep comes first, then
// the tail. Only zeros and junk use tail_bytes; zeros_to_old_size works its amount out from the
// size before the cut.
struct Sample {
    const char* name;
    const char* ext;
    FfmpegArgs source;
    FfmpegArgs codec;
    double keep = 1.0;  // the fraction of the encoded file left for the probe
    Tail tail = Tail::none;
    std::size_t tail_bytes = 0;
};
// GoogleTest finds this overload when it prints a parameter; without it a failure would show the
// struct's raw bytes.
void PrintTo(const Sample& c, std::ostream* os) { *os << c.name; }

// The name is the file's stem, the key to its decoded length and the test's name, so no two rows
// may share one.
const Sample SAMPLES[] = {
    {"Mp3Cbr320k", ".mp3", tone_source(7.4), lame({"-b:a", "320k"})},
    {"Mp3Cbr96k", ".mp3", tone_source(9.2), lame({"-b:a", "96k"})},
    {"Mp3CbrWithoutInfoFrame", ".mp3", tone_source(6.1), lame({"-b:a", "128k", "-write_xing", "0"})},
    {"Mp3VbrWithXing", ".mp3", quiet_then_noise_source(2, 5), lame({"-q:a", "2"})},
    {"Mp3VbrWithoutXingQuietFirst", ".mp3", quiet_then_noise_source(2, 5), lame({"-q:a", "2", "-write_xing", "0"})},
    {"Mp3VbrWithoutXingLoudFirst", ".mp3", noise_then_quiet_source(1.5, 9), lame({"-q:a", "2", "-write_xing", "0"})},
    {"Mp3TaggedWithoutXing", ".mp3", quiet_then_noise_source(1, 4),
     lame({"-q:a", "2", "-write_xing", "0", "-id3v2_version", "3", "-write_id3v1", "1", "-metadata", "title=Probe",
           "-metadata", "artist=Tests"})},
    // What is left plays, though the Xing frame still counts the whole.
    {"Mp3CutShortOfItsXingFrame", ".mp3", quiet_then_noise_source(1, 8), lame({"-q:a", "2"}), 0.6},
    {"Mp3CutWithoutXing", ".mp3", quiet_then_noise_source(1, 8), lame({"-q:a", "2", "-write_xing", "0"}), 0.6},
    {"Mp3WithoutXingThenZeros", ".mp3", tone_source(6), lame({"-b:a", "128k", "-write_xing", "0"}), 1.0, Tail::zeros,
     1800 * 1024},
    {"Mp3WithoutXingThenJunk", ".mp3", tone_source(6), lame({"-b:a", "128k", "-write_xing", "0"}), 1.0, Tail::junk,
     1200 * 1024},
    {"Mp3VbrWithoutXingThenJunk", ".mp3", quiet_then_noise_source(1, 5), lame({"-q:a", "2", "-write_xing", "0"}),
     1.0, Tail::junk, 1200 * 1024},
    {"Mp3WithXingThenZeros", ".mp3", quiet_then_noise_source(1, 5), lame({"-q:a", "2"}), 1.0, Tail::zeros,
     1800 * 1024},
    {"Mp3WithXingThenJunk", ".mp3", quiet_then_noise_source(1, 5), lame({"-q:a", "2"}), 1.0, Tail::junk, 1200 * 1024},
    // The file is as long as its Xing frame says, but most of it is zeros.
    {"Mp3CutAndPaddedBackToItsXingSize", ".mp3", quiet_then_noise_source(1, 11), lame({"-q:a", "2"}), 0.4,
     Tail::zeros_to_old_size},
    {"Flac", ".flac", tone_source(11.7), {"-c:a", "flac"}},
    {"Wav", ".wav", tone_source(6.3), {"-c:a", "pcm_s16le"}},
    {"Ogg", ".ogg", tone_source(12.6), {"-c:a", "libvorbis"}},
    {"OpusInOgg", ".ogg", tone_source(5.2), {"-c:a", "libopus"}},
    {"M4a", ".m4a", tone_source(8.8), {"-c:a", "aac"}},
    {"Opus", ".opus", tone_source(6.4), {"-c:a", "libopus"}},
    {"OpusInUpperCase", ".OPUS", tone_source(3.3), {"-c:a", "libopus"}},
    {"VorbisOga", ".oga", tone_source(7.7), {"-c:a", "libvorbis"}},
    {"OpusOga", ".oga", tone_source(4.6), {"-c:a", "libopus", "-f", "ogg"}},
    {"Aif", ".aif", tone_source(5.8), {"-c:a", "pcm_s16be"}},
    {"AiffLittleEndian", ".Aiff", tone_source(9.6), {"-c:a", "pcm_s16le"}},
    {"Aiff24Bit", ".aiff", tone_source(3.9), {"-c:a", "pcm_s24be"}},
    {"WavPack", ".wv", tone_source(10.4), {"-c:a", "wavpack"}},
    {"Wma", ".wma", tone_source(8.2), {"-c:a", "wmav2"}},
};

// Every sample, encoded by one ffmpeg run and decoded by another, the first
// time one is needed.
class Samples {
public:
    // A function-local static is built once, at the first call, so a run filtered down to tests
    // that need no sample never starts ffmpeg.
    static const Samples& get() {
        static const Samples samples;
        return samples;
    }
    std::string path(const Sample& s) const { return dir_ / (std::string(s.name) + s.ext); }
    double decoded_seconds(const Sample& s) const { return decoded_.at(s.name); }

private:
    // Encodes, then damages, then decodes. Decoding has to come last: the length the probe is held
    // to is that of the audio still playable after the cut and the tail, not of the source.
    Samples() {
        std::vector<Encoding> encodings;
        std::vector<std::string> paths;
        for (const Sample& s : SAMPLES) {
            encodings.push_back({path(s), s.source, s.codec});
            paths.push_back(path(s));
        }
        if (!encode_all(encodings)) ADD_FAILURE() << "ffmpeg could not make the samples";
        for (const Sample& s : SAMPLES) {
            // The size is taken before the cut because the padding is measured from it. With keep
            // at 0.4, a file of 1000000 bytes is cut to 400000 and then grown back to 1000000, and
            // resize_file fills the added 600000 with zeros.
            const std::size_t size = file_size(path(s));
            if (s.keep < 1.0) cut_to(path(s), static_cast<std::size_t>(static_cast<double>(size) * s.keep));
            if (s.tail == Tail::zeros) std::filesystem::resize_file(path(s), size + s.tail_bytes);
            if (s.tail == Tail::zeros_to_old_size) std::filesystem::resize_file(path(s), size);
            if (s.tail == Tail::junk) append_random(path(s), s.tail_bytes);
        }
        if (!decode_all(paths)) ADD_FAILURE() << "ffmpeg could not decode the samples";
        // The decoded output counts as 88200 bytes a second, so 652680 bytes make 7.4 s. A .raw
        // file that is missing counts as 0 s.
        for (const Sample& s : SAMPLES)
            decoded_[s.name] = static_cast<double>(file_size(path(s) + ".raw")) / (2 * 44100.0);
    }
    TempDir dir_{"probe-samples"};
    std::map<std::string, double> decoded_;
};

// An unknown name throws, so a misspelt one fails its test at once instead of handing over some
// other file.
const Sample& sample(std::string_view name) {
    for (const Sample& s : SAMPLES)
        if (s.name == name) return s;
    throw std::invalid_argument("no sample " + std::string(name));
}

// Only the TEST_P below uses this fixture. Its instances register as Formats/ProbedLength, which
// keeps them apart from the plain TESTs that share the suite name.
class ProbedLength : public ::testing::TestWithParam<Sample> {};

TEST_P(ProbedLength, IsWithinASecondOfTheDecodedAudio) {
    const Sample& s = GetParam();
    const Samples& samples = Samples::get();
    const double decoded = samples.decoded_seconds(s);
    // Guards the comparison below: were the decoded length 0 after a failed decode, a probe
    // answering half a second would fall within the tolerance and pass.
    ASSERT_GT(decoded, 2.0) << "the sample should hold audio";

    const auto probed = probe_length(samples.path(s));
    ASSERT_TRUE(probed.has_value()) << s.name;
    EXPECT_NEAR(*probed, decoded, 1.0) << s.name;
}

// The sample's name becomes the test's name, and GoogleTest accepts only letters, digits and
// underscores there, so names in the table can hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Formats, ProbedLength, ::testing::ValuesIn(SAMPLES),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Nothing on Debian 12 encodes Monkey's Audio; the file is written here, and
// its length is known to the sample.
TEST(ProbedLength, MonkeysAudioIsReadFromItsHeader) {
    TempDir dir("probe-ape");
    // 330750 samples, which at 44100 a second are 7.5 s. The count is known exactly, so the
    // tolerance below is a hundredth of a second rather than a whole one.
    const std::size_t samples = 44100 * 7 + 22050;
    write_ape(dir / "tone.ape", std::vector<std::int16_t>(samples, 100));
    const auto probed = probe_length(dir / "tone.ape");
    ASSERT_TRUE(probed.has_value());
    EXPECT_NEAR(*probed, 7.5, 0.01);
}

// What the probe can't read leaves the scan's estimate standing, through the
// player's own path: scan, probe in the background, apply.
struct BrokenCase {
    // The file name is part of the case, as its extension is what the content claims to be: the
    // same random bytes or text are tried under several. The function creates the file at the path
    // it is given.
    const char* file;
    void (*make)(const std::string& path);
};

// The first `bytes` of a sample.
void copy_start(const char* name, const std::string& path, std::size_t bytes) {
    // Works on a copy, since the samples are shared by all tests in the process and a cut there
    // would spoil the others.
    std::filesystem::copy_file(Samples::get().path(sample(name)), path);
    cut_to(path, bytes);
}

void empty(const std::string& path) { std::ofstream(path, std::ios::binary); }
// A link whose file has gone: the scan lists it, nothing can read it.
void vanished(const std::string& path) { std::filesystem::create_symlink(path + ".gone", path); }
void random_bytes(const std::string& path) { write_random_bytes(path, 64 * 1024); }
void text(const std::string& path) { std::ofstream(path) << "Track list\n1. Intro 3:12\n2. Outro 4:01\n"; }
void mp3_cut_in_its_first_frame(const std::string& path) { copy_start("Mp3VbrWithXing", path, 300); }
void wav_cut_in_its_data(const std::string& path) {
    // The header is left whole and still states the full data size, while only two fifths of the
    // file's bytes remain.
    write_tone_wav(path, 440, 6, 0.5);
    cut_to(path, file_size(path) * 2 / 5);
}
void flac_cut_in_its_header(const std::string& path) { copy_start("Flac", path, 30); }
void ogg_cut_in_its_first_page(const std::string& path) { copy_start("Ogg", path, 40); }
// ffmpeg writes an MP4's index after the samples it describes.
void m4a_cut_before_its_index(const std::string& path) {
    // Half the file's size ends within the audio data, so the index at the end is lost entirely.
    copy_start("M4a", path, file_size(Samples::get().path(sample("M4a"))) / 2);
}

// Audio that TagLib has no reader for, or reads wrongly, made by ffmpeg.
void encode_tone(const std::string& path, const FfmpegArgs& codec) {
    if (!encode_all({{path, tone_source(4.2), codec}})) ADD_FAILURE() << "ffmpeg could not make " << path;
}
void raw_aac(const std::string& path) { encode_tone(path, {"-c:a", "aac"}); }
void matroska(const std::string& path) { encode_tone(path, {"-c:a", "libvorbis"}); }
void webm(const std::string& path) { encode_tone(path, {"-c:a", "libopus"}); }
// Naming the container with -f keeps ffmpeg from choosing one by the file's extension.
void flac_in_ogg(const std::string& path) { encode_tone(path, {"-c:a", "flac", "-f", "ogg"}); }
// TagLib counts its frames, which hold 64 samples each.
void aiff_c_ima_adpcm(const std::string& path) { encode_tone(path, {"-c:a", "adpcm_ima_qt"}); }
void opus_cut_in_its_header(const std::string& path) { copy_start("Opus", path, 50); }
void aiff_cut_in_its_header(const std::string& path) { copy_start("Aif", path, 30); }
void wavpack_cut_in_its_first_header(const std::string& path) { copy_start("WavPack", path, 20); }
void ape_header_only(const std::string& path) {
    write_ape(path, std::vector<std::int16_t>(1000, 0));
    cut_to(path, 20);
}

// Puts all the files in one folder, scans it, records the estimates, lets the background probe run
// to its end and then checks that no track has changed and that nothing was written to either
// output stream.
TEST(ProbedLength, FilesThatCanNotBeReadKeepTheirEstimateAndNothingIsPrinted) {
    const BrokenCase cases[] = {
        {"empty.mp3", empty},
        {"empty.wav", empty},
        {"empty.flac", empty},
        {"empty.ogg", empty},
        {"empty.m4a", empty},
        {"random.mp3", random_bytes},
        {"random.wav", random_bytes},
        {"random.flac", random_bytes},
        {"random.ogg", random_bytes},
        {"random.m4a", random_bytes},
        {"notes.flac", text},
        {"vanished.mp3", vanished},
        {"cut_in_first_frame.mp3", mp3_cut_in_its_first_frame},
        {"cut_in_data.wav", wav_cut_in_its_data},
        {"cut_in_header.flac", flac_cut_in_its_header},
        {"cut_in_first_page.ogg", ogg_cut_in_its_first_page},
        {"cut_before_index.m4a", m4a_cut_before_its_index},
        {"empty.opus", empty},
        {"random.opus", random_bytes},
        {"notes.oga", text},
        {"random.Aiff", random_bytes},
        {"random.wv", random_bytes},
        {"random.ape", random_bytes},
        {"notes.wma", text},
        {"empty.webm", empty},
        {"cut_in_header.opus", opus_cut_in_its_header},
        {"cut_in_header.aif", aiff_cut_in_its_header},
        {"cut_in_first_header.wv", wavpack_cut_in_its_first_header},
        {"header_cut.ape", ape_header_only},
        {"ima_adpcm.aiff", aiff_c_ima_adpcm},
        {"flac_in_ogg.oga", flac_in_ogg},
        {"radio.aac", raw_aac},
        {"show.mka", matroska},
        {"audio.webm", webm},
    };
    TempDir dir("probe-broken");
    const std::string music = dir / "music";
    std::filesystem::create_directories(music);
    // The files share one folder, so the names in the table have to differ from each other.
    for (const BrokenCase& c : cases) c.make(music + "/" + c.file);

    PlayerOptions o;
    o.caps = Capabilities{true, false, false};
    o.start_up = false;
    TUIPlayer player(std::move(o));
    player.music_dir = music;
    player.scan_music_directory();
    // Each file has to be listed, the dangling link included; one the scan skipped would never
    // reach the probe and its case would prove nothing.
    ASSERT_EQ(player.tracks.size(), std::size(cases));
    std::vector<int> estimates;
    // Taken before the probe starts and compared by index afterwards, so the tracks must keep
    // their order in between.
    for (const Track& track : player.tracks) estimates.push_back(track.duration);

    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // Counted before the probe starts: as long as the process has more threads than this, the
    // worker is still going through the files.
    const std::size_t alone = own_threads();
    player.start_length_probe();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stands in for the main loop, applying results while the worker runs. The deadline turns a
    // probe that hangs into a failure instead of a run that never ends.
    while (own_threads() > alone && std::chrono::steady_clock::now() < deadline) {
        player.apply_probed_lengths();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The worker may hand over its last result after the loop's last apply and end before the
    // count is read again, so one more apply is needed to pick that up.
    player.apply_probed_lengths();
    // Fetching the output also ends the capture. It has to come before the assertion, which would
    // leave the function on failure with both streams still captured.
    const std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(own_threads(), alone) << "the probe never got through the files";

    for (std::size_t i = 0; i < player.tracks.size(); ++i) {
        const Track& track = player.tracks[i];
        EXPECT_EQ(track.duration, estimates[i]) << track.path;
        // A probed length that happened to equal the estimate would pass the check above, so the
        // field itself must be empty as well.
        EXPECT_FALSE(track.probed_length.has_value()) << track.path;
    }
    EXPECT_EQ(printed, "") << "the libraries' complaints must not reach the screen";
}

TEST(ProbedLength, AStopRequestAbandonsTheFile) {
    const std::string path = Samples::get().path(sample("Mp3VbrWithoutXingQuietFirst"));
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call, so the probe meets it from the start and has to come
    // back without a length.
    EXPECT_FALSE(probe_length(path, stop.get_token()).has_value());
    // The same file without a stop request does give a length, which shows that the stop, not the
    // file, was the reason for the empty answer.
    EXPECT_TRUE(probe_length(path).has_value());
}

}  // namespace
