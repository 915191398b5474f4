#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/player.h"
#include "support/alloc_counter.h"
#include "support/audio_files.h"
#include "support/fake_audio.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "system/interrupts.h"
#include "visuals/analysis_decoder.h"
#include "visuals/sample_buffer.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
}

pid_t wait_for_pid(const std::string& path, double timeout_s = 10) {
    const auto deadline = SteadyClock::now() + std::chrono::duration<double>(timeout_s);
    pid_t pid;
    while ((pid = read_pid_file(path)) <= 0 && SteadyClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pid;
}

bool ends_soon(pid_t pid) { return ended_within(pid, std::chrono::seconds(5)); }

// Once the process module has reaped what the decoders handed it, as the
// loop's reaper does every frame.
bool no_children_left() {
    wait_for_ended_children();
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

std::int16_t to_s16(double v) { return static_cast<std::int16_t>(std::clamp(std::lround(v * 32767.0), -32768L, 32767L)); }

void write_s16(const std::string& path, const std::vector<std::int16_t>& samples) {
    std::ofstream f(path, std::ios::binary);
    for (std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        f.put(static_cast<char>(u & 0xFF));
        f.put(static_cast<char>(u >> 8));
    }
}

// What the decoder's bytes are as the analysis sees them.
SampleBuffer as_buffer(const std::vector<std::int16_t>& samples) {
    SampleBuffer b;
    float* out = b.extend(samples.size());
    for (std::int16_t s : samples) *out++ = static_cast<float>(s) / 32768.0f;
    return b;
}

// A loud, changing signal: a chord whose notes and level move, with noise,
// so consecutive windows give different spectra and levels.
std::vector<std::int16_t> test_track(double seconds) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    const auto n = static_cast<std::size_t>(seconds * SAMPLE_RATE);
    std::vector<std::int16_t> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / SAMPLE_RATE;
        const double env = 0.35 + 0.25 * std::sin(2 * std::numbers::pi * 0.7 * t);
        const double v = std::sin(2 * std::numbers::pi * (220 + 40 * t) * t) +
                         0.5 * std::sin(2 * std::numbers::pi * 1760 * t) * (k / SAMPLE_RATE % 2 == 0 ? 1 : 0.1);
        out[k] = to_s16(env * v / 1.5 + noise(rng));
    }
    return out;
}

// Fake decoders: an executable `ffmpeg` shell script in a private bin folder
// that is put first on PATH for the duration of one test.
class FakeDecoder : public ::testing::Test {
protected:
    TempDir tmp{"decoder"};
    std::string dir = tmp.path();
    std::string bin = tmp / "bin";
    std::string record = tmp / "record";  // where a fake may write what it saw
    std::string data = tmp / "data.s16";  // what a fake may play back
    std::optional<std::string> saved_path;

    void SetUp() override {
        fs::create_directory(bin);
        if (const char* p = std::getenv("PATH")) saved_path = p;
        ::setenv("PATH", (bin + ":" + saved_path.value_or("/usr/bin:/bin")).c_str(), 1);
        ::setenv("ORVANE_FAKE_RECORD", record.c_str(), 1);
        ::setenv("ORVANE_FAKE_DATA", data.c_str(), 1);
    }
    void TearDown() override {
        if (saved_path)
            ::setenv("PATH", saved_path->c_str(), 1);
        else
            ::unsetenv("PATH");
        ::unsetenv("ORVANE_FAKE_RECORD");
        ::unsetenv("ORVANE_FAKE_DATA");
        EXPECT_TRUE(no_children_left());
    }

    void install(const std::string& body) {
        const std::string path = bin + "/ffmpeg";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    void touch(const std::string& path) { std::ofstream{path}; }
};

// Reads a stream to its end, keeping the playhead on the newest sample so
// that nothing is dropped before it has been copied out. Nothing when no
// sample came.
std::optional<std::vector<float>> read_everything(AnalysisDecoder& stream, double timeout_s = 20) {
    const auto deadline = SteadyClock::now() + std::chrono::duration<double>(timeout_s);
    std::optional<SampleBuffer> window;
    std::vector<float> all;
    while (!stream.finished()) {
        if (SteadyClock::now() > deadline) {
            ADD_FAILURE() << "the stream did not end";
            break;
        }
        const std::size_t before = window ? window->end_index() : 0;
        stream.pump(window, before);
        if (window) {
            const auto fresh = window->range(before, window->end_index() - before);
            all.insert(all.end(), fresh.begin(), fresh.end());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the decoder writes meanwhile
    }
    if (!window) return std::nullopt;
    return all;
}

std::optional<std::vector<float>> decode(const std::string& path = "/music/track.mp3") {
    std::optional<AnalysisDecoder> stream = AnalysisDecoder::start(path);
    if (!stream) return std::nullopt;
    return read_everything(*stream);
}

TEST_F(FakeDecoder, NothingToRunOrNothingWrittenGivesNoSamples) {
    struct Case {
        const char* name;
        const char* file;  // the whole `ffmpeg` file; nullptr: none anywhere on PATH
    };
    const Case cases[] = {
        {"no ffmpeg on PATH", nullptr},
        {"writes nothing", "#!/bin/sh\nexit 0\n"},
        {"writes only to stderr and fails", "#!/bin/sh\necho 'Invalid data found' >&2; exit 1\n"},
        {"one byte is no whole sample", "#!/bin/sh\nprintf '\\001'\n"},
        {"interpreter missing", "#!/nonexistent/interpreter\nprintf 'xx'\n"},
    };
    for (const Case& c : cases) {
        fs::remove(bin + "/ffmpeg");
        if (c.file) {
            std::ofstream(bin + "/ffmpeg") << c.file;
            ::chmod((bin + "/ffmpeg").c_str(), 0755);
        }
        // Only the fake's folder, so that a failed start can't fall through to a real decoder.
        ::setenv("PATH", bin.c_str(), 1);
        if (!c.file) {
            EXPECT_FALSE(AnalysisDecoder::start("/music/track.mp3").has_value()) << c.name;
        }
        EXPECT_FALSE(decode().has_value()) << c.name;
        EXPECT_TRUE(no_children_left()) << c.name;
    }
}

TEST_F(FakeDecoder, BytesBecomeLittleEndianSixteenBitSamples) {
    struct Case {
        const char* name;
        const char* script;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"extremes and smallest steps", "printf '\\000\\200\\377\\177\\001\\000\\377\\377\\000\\000'",
         {-1.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f, -1.0f / 32768.0f, 0.0f}},
        {"odd byte count drops the last byte", "printf '\\000\\200\\377\\177\\001'", {-1.0f, 32767.0f / 32768.0f}},
        {"a sample split across two writes", "printf '\\000\\100\\001'; sleep 0.2; printf '\\200\\377\\177'",
         {0.5f, -32767.0f / 32768.0f, 32767.0f / 32768.0f}},
        {"odd byte after a split sample", "printf '\\000'; sleep 0.2; printf '\\100\\001'", {0.5f}},
        {"failing exit status is ignored", "printf '\\000\\100\\000\\300'; exit 3", {0.5f, -0.5f}},
        {"crash after output keeps what was written", "printf '\\000\\100\\000\\300'; kill -SEGV $$",
         {0.5f, -0.5f}},
    };
    for (const Case& c : cases) {
        install(c.script);
        const std::optional<std::vector<float>> got = decode();
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.expected) << c.name;
        EXPECT_TRUE(no_children_left()) << c.name;
    }
}

TEST_F(FakeDecoder, HeavyStderrBeforeAndBetweenOutputDoesNotStall) {
    // Far more than a pipe holds on stderr before the first sample byte, then a
    // large stdout; a reader that left stderr alone would block both sides.
    // The stderr writers give up after 10 s, so a reader that stalls makes
    // this test slow and failing instead of hanging it.
    install(
        "timeout 10 head -c 1048576 /dev/zero >&2\n"
        "printf '\\000\\100'\n"
        "head -c 1000000 /dev/zero\n"
        "timeout 10 head -c 1048576 /dev/zero >&2\n"
        "printf '\\000\\300'");
    const auto t0 = SteadyClock::now();
    const std::optional<std::vector<float>> got = decode();
    const double waited = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    EXPECT_LT(waited, 8.0) << "the decoder stalled on a full stderr pipe";
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u + 500000u + 1u);
    EXPECT_EQ((*got)[0], 0.5f);
    EXPECT_EQ((*got)[1], 0.0f);
    EXPECT_EQ((*got)[500000], 0.0f);
    EXPECT_EQ((*got)[500001], -0.5f);
}

TEST_F(FakeDecoder, ReceivesTheExactArgumentsAndNoTerminal) {
    install(
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ORVANE_FAKE_RECORD\"\n"
        // Read the links before any redirection can change them.
        "fd0=$(readlink /proc/$$/fd/0); fd1=$(readlink /proc/$$/fd/1); fd2=$(readlink /proc/$$/fd/2)\n"
        "echo \"$fd0\" > \"$ORVANE_FAKE_RECORD.fd0\"\n"
        "echo \"$fd1\" > \"$ORVANE_FAKE_RECORD.fd1\"\n"
        "echo \"$fd2\" > \"$ORVANE_FAKE_RECORD.fd2\"\n"
        "printf '\\000\\000'");

    // Our own standard input is a pipe for the call, so an inherited one would show.
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const int saved_stdin = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_EQ(::dup2(in[0], STDIN_FILENO), STDIN_FILENO);

    const std::string track = dir + "/dir/-it's a \"test\".mp3";
    const std::optional<std::vector<float>> got = decode(track);

    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    ::close(in[0]);
    ::close(in[1]);

    ASSERT_TRUE(got.has_value());
    const std::vector<std::string> expected_tail = {"-y", "-i",  track, "-f", "s16le", "-ac",
                                                    "1",  "-ar", "44100", "-"};
    EXPECT_EQ(read_lines(record), expected_tail);

    std::vector<std::string> expected = {"ffmpeg"};
    expected.insert(expected.end(), expected_tail.begin(), expected_tail.end());
    EXPECT_EQ(analysis_decoder_arguments(track), expected);

    EXPECT_EQ(read_text(record + ".fd0"), "/dev/null\n");
    const std::string fd1 = read_text(record + ".fd1");
    const std::string fd2 = read_text(record + ".fd2");
    EXPECT_EQ(fd1.rfind("pipe:", 0), 0u) << fd1;
    EXPECT_EQ(fd2.rfind("pipe:", 0), 0u) << fd2;
    EXPECT_NE(fd1, fd2);
}

// After a seek: ffmpeg is asked to seek before it opens the input, and its
// first sample lands at the absolute position, replacing the window the
// decoder before it left.
TEST_F(FakeDecoder, StartedAtAPositionSeeksFirstAndDeliversFromThere) {
    install("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ORVANE_FAKE_RECORD\"\ncat \"$ORVANE_FAKE_DATA\"");
    std::vector<std::int16_t> ramp(1000);
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<std::int16_t>(k);
    write_s16(data, ramp);
    const std::string track = dir + "/-t.mp3";
    std::optional<SampleBuffer> window = as_buffer(std::vector<std::int16_t>(50, 7));  // the old decoder's

    std::optional<AnalysisDecoder> stream = AnalysisDecoder::start(track, 2.5);
    ASSERT_TRUE(stream.has_value());
    constexpr std::size_t at = 110250;  // 2.5 s
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (!stream->finished() && SteadyClock::now() < deadline) {
        stream->pump(window, at);
        if (window->begin_index() == 0) {
            EXPECT_EQ(window->size(), 50u) << "the old window stays till the first sample";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the decoder writes meanwhile
    }
    ASSERT_TRUE(stream->finished());
    EXPECT_EQ(window->begin_index(), at);
    ASSERT_EQ(window->size(), ramp.size());
    EXPECT_EQ(window->range(at + 999, 1)[0], 999.0f / 32768.0f);
    const std::vector<std::string> expected = {"-y", "-ss", "2.500000", "-i", track, "-f", "s16le", "-ac",
                                               "1",  "-ar", "44100", "-"};
    EXPECT_EQ(read_lines(record), expected);
}

// ---------------------------------------------------------------------------
// The window around the playhead

TEST_F(FakeDecoder, EndlessOutputIsHeldBackByTheWindow) {
    install("exec cat /dev/zero");
    std::optional<AnalysisDecoder> stream = AnalysisDecoder::start("/music/endless.mp3");
    ASSERT_TRUE(stream.has_value());
    std::optional<SampleBuffer> window;
    const std::size_t most = WINDOW_HISTORY + FFT_SIZE + WINDOW_LOOK_AHEAD;
    std::size_t playhead = 0;
    std::optional<alloc_counter::Scope> since_window;
    // A minute of frames, each giving the decoder a moment to fill the pipe again.
    for (int frame = 0; frame < 60 * 30; ++frame) {
        stream->pump(window, playhead);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // the decoder writes meanwhile
        if (!window) continue;
        if (!since_window) since_window.emplace();
        ASSERT_LE(window->size(), most) << "frame " << frame;
        ASSERT_LE(window->end_index(), playhead + FFT_SIZE + WINDOW_LOOK_AHEAD) << "frame " << frame;
        ASSERT_EQ(since_window->count(), 0u) << "a pump allocated at frame " << frame;
        playhead += SAMPLE_RATE / 30;
    }
    ASSERT_TRUE(window.has_value());
    EXPECT_FALSE(stream->finished());
    EXPECT_GE(window->end_index(), playhead + FFT_SIZE) << "the window fell behind a decoder this fast";

    // The clock jumps ten minutes ahead: what lies behind the playhead is
    // read and thrown away, a bounded amount per call, until the window is there.
    playhead += 600 * SAMPLE_RATE;
    std::size_t last_end = window->end_index();
    int calls = 0;
    while (window->end_index() < playhead + FFT_SIZE) {
        ASSERT_LT(++calls, 20000) << "the window never caught up";
        stream->pump(window, playhead);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the decoder writes meanwhile
        ASSERT_LE(window->end_index() - last_end, (PIPE_CAPACITY_BYTES + 1) / 2) << "call " << calls;
        ASSERT_LE(window->size(), most);
        last_end = window->end_index();
    }
    EXPECT_GE(window->begin_index(), playhead - WINDOW_HISTORY);
    EXPECT_EQ(since_window->count(), 0u) << "catching up allocated";
    EXPECT_GT(calls, 10) << "ten minutes were swallowed in a few calls: the budget per call is not held";
}

TEST_F(FakeDecoder, SamplesBehindThePlayheadAreCountedNotKept) {
    // Every sample says where it is; odd-sized writes split samples across reads.
    std::vector<std::int16_t> positions(10 * SAMPLE_RATE);
    for (std::size_t k = 0; k < positions.size(); ++k) positions[k] = static_cast<std::int16_t>(k % 32749);
    write_s16(data, positions);
    install("exec dd if=\"$ORVANE_FAKE_DATA\" bs=999 status=none");

    std::optional<AnalysisDecoder> stream = AnalysisDecoder::start("/music/ramp.mp3");
    ASSERT_TRUE(stream.has_value());
    std::optional<SampleBuffer> window;
    const std::size_t playhead = 6 * SAMPLE_RATE + 123;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
    while (!window || window->end_index() < playhead + FFT_SIZE + WINDOW_LOOK_AHEAD / 2) {
        ASSERT_LT(SteadyClock::now(), deadline);
        if (stream->finished()) break;
        stream->pump(window, playhead);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the decoder writes meanwhile
    }
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->begin_index(), playhead - WINDOW_HISTORY);
    const auto held = window->samples();
    ASSERT_FALSE(held.empty());
    for (std::size_t i = 0; i < held.size(); ++i) {
        const std::size_t k = window->begin_index() + i;
        ASSERT_EQ(held[i], static_cast<float>(k % 32749) / 32768.0f) << "position " << k;
    }
}

TEST_F(FakeDecoder, DecoderThatNeverWritesNeverHoldsUpAPump) {
    install("echo $$ > \"$ORVANE_FAKE_RECORD\"; exec sleep 30");
    pid_t pid = -1;
    {
        std::optional<AnalysisDecoder> stream = AnalysisDecoder::start("/music/silent.mp3");
        ASSERT_TRUE(stream.has_value());
        pid = wait_for_pid(record);
        ASSERT_GT(pid, 0);
        std::optional<SampleBuffer> window;
        const auto t0 = SteadyClock::now();
        for (std::size_t frame = 0; frame < 100; ++frame) stream->pump(window, frame * (SAMPLE_RATE / 30));
        // Far below the fake's 30 s: not one pump waited for it.
        EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - t0).count(), 5.0);
        EXPECT_FALSE(window.has_value());
        EXPECT_FALSE(stream->finished());
        EXPECT_FALSE(process_ended(pid));
    }
    EXPECT_TRUE(ends_soon(pid)) << "the decoder outlived its stream";
}

TEST_F(FakeDecoder, OutputClosedOrDecoderGoneEndsTheStreamAndItsGroup) {
    struct Case {
        const char* name;
        const char* script;  // records the pid of a process that would otherwise live on for 30 s
    };
    const Case cases[] = {
        {"closes its output and runs on", "echo $$ > \"$ORVANE_FAKE_RECORD\"; printf '\\000\\100\\000\\300'; exec >&-; "
                                          "exec sleep 30"},
        {"exits while a grandchild holds the pipe",
         "printf '\\000\\100'; sleep 30 & echo $! > \"$ORVANE_FAKE_RECORD\"; printf '\\000\\300'; exit 0"},
        {"exits while a grandchild holds the pipe and stderr",
         "printf '\\000\\100\\000\\300'; (sleep 30; echo late) & echo $! > \"$ORVANE_FAKE_RECORD\""},
    };
    for (const Case& c : cases) {
        fs::remove(record);
        install(c.script);
        const auto t0 = SteadyClock::now();
        const std::optional<std::vector<float>> got = decode();
        const double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, (std::vector<float>{0.5f, -0.5f})) << c.name;
        EXPECT_LT(took, 10.0) << c.name << ": waited for the process that holds the pipe";
        const pid_t lingering = read_pid_file(record);
        ASSERT_GT(lingering, 0) << c.name;
        EXPECT_TRUE(ends_soon(lingering)) << c.name << ": pid " << lingering << " outlived the stream";
        EXPECT_TRUE(no_children_left()) << c.name;
    }
}

// ---------------------------------------------------------------------------
// The real ffmpeg over tones written by the test.

TEST(RealDecoder, OneSecondToneComesBackAsOneSecondOfMonoAt44100) {
    TempDir dir("decoder");
    struct Case {
        int channels;
        int rate;
    };
    const Case cases[] = {{2, 44100}, {1, 48000}, {2, 22050}};
    constexpr double amplitude = 0.5;
    constexpr double freq = 440.0;
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.channels) + "ch " + std::to_string(c.rate) + " Hz";
        const std::string wav = dir / ("tone " + std::to_string(c.channels) + "-" + std::to_string(c.rate) + ".wav");
        write_tone_wav(wav, freq, 1.0, amplitude, c.channels, c.rate);

        const std::optional<std::vector<float>> got = decode(wav);
        ASSERT_TRUE(got.has_value()) << name;
        EXPECT_NEAR(static_cast<double>(got->size()), 44100.0, 300.0) << name;

        // Skip the resampler's edges, then compare level, peak and pitch.
        const std::size_t begin = 2000, end = std::min<std::size_t>(got->size(), 42000);
        double sum = 0, peak = 0;
        int crossings = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const float v = (*got)[i];
            ASSERT_GE(v, -1.0f);
            ASSERT_LT(v, 1.0f);
            sum += static_cast<double>(v) * v;
            peak = std::max(peak, std::abs(static_cast<double>(v)));
            if (i > begin && ((*got)[i - 1] < 0) != (v < 0)) ++crossings;
        }
        const double rms = std::sqrt(sum / static_cast<double>(end - begin));
        EXPECT_NEAR(rms, amplitude / std::sqrt(2.0), 0.01) << name;
        EXPECT_NEAR(peak, amplitude, 0.02) << name;
        const double seconds = static_cast<double>(end - begin) / 44100.0;
        EXPECT_NEAR(crossings / seconds, 2 * freq, 10.0) << name;
    }
    EXPECT_TRUE(no_children_left());
}

TEST(RealDecoder, UnreadableFileGivesNoSamples) {
    TempDir dir("decoder");
    const std::string junk = dir / "noise.mp3";
    write_random_bytes(junk, 4096);
    EXPECT_FALSE(decode(junk).has_value());
    EXPECT_FALSE(decode(dir / "missing.mp3").has_value());
    EXPECT_TRUE(no_children_left());
}

// ---------------------------------------------------------------------------
// The capture as the player runs it: started by a load, pumped by every tick.

constexpr int ENDLESS = 1'000'000'000;  // a duration no test reaches

class Capture : public FakeDecoder {
protected:
    double now = 1000.0;

    std::unique_ptr<TUIPlayer> make_player() {
        PlayerOptions o;
        o.caps = {.UNIX_MODE = false, .AUDIO_AVAILABLE = false, .ANALYSIS_AVAILABLE = true};
        o.start_up = false;
        o.clock = [this] { return now; };
        auto p = std::make_unique<TUIPlayer>(std::move(o));
        p->setup_fft_frequency_bands();
        p->tracks.push_back({"a", "/music/a.mp3", "Local Library", ENDLESS});
        p->tracks.push_back({"b", dir + "/b c.mp3", "Local Library", ENDLESS});
        p->current_track_idx = 1;
        // Playing, with no audio layer to ask: the clock alone runs the track.
        p->is_playing = true;
        p->load_state = LoadState::sounding;
        return p;
    }

    // Pumps until the window holds what a tick at `elapsed` analyses, or the
    // decoder has nothing more to give.
    static void wait_delivered(TUIPlayer& p, double elapsed, std::size_t track_size) {
        const std::size_t needed =
            std::min(static_cast<std::size_t>(std::trunc(elapsed * SAMPLE_RATE)) + FFT_SIZE + 1, track_size);
        const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
        while (p.analysis_decoder && !(p.pcm_data && p.pcm_data->end_index() >= needed)) {
            ASSERT_LT(SteadyClock::now(), deadline) << "the decoder never delivered sample " << needed;
            p.pump_analysis_decoder();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

bool same_bytes(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST_F(Capture, PerTickAnalysisEqualsAWholeTrackCapture) {
    // Longer than the window's reserve, so the window also slides back over
    // what it has forgotten; odd-sized writes split samples across reads.
    const std::vector<std::int16_t> track = test_track(14.0);
    write_s16(data, track);
    install("exec dd if=\"$ORVANE_FAKE_DATA\" bs=999 status=none");

    auto whole = make_player();
    whole->pcm_data = as_buffer(track);
    whole->real_fft_enabled = true;
    auto streamed = make_player();
    streamed->start_analysis_decoder(0);
    ASSERT_TRUE(streamed->analysis_decoder.has_value());

    int analysed = 0;
    int ticks = 0;
    // Frame steps, with the clock set back a second and later jumping ahead,
    // through the track's end and beyond.
    while (whole->track_elapsed < 14.6) {
        double step = FRAME_DELAY;
        if (ticks == 150) step = -1.0;
        if (ticks == 260) step = 0.7;
        ASSERT_NO_FATAL_FAILURE(wait_delivered(*streamed, whole->track_elapsed + step, track.size()));
        now += step;
        whole->update_state();
        const bool held = streamed->pcm_data.has_value();
        const alloc_counter::Scope tick;
        streamed->update_state();
        const std::uint64_t allocations = tick.count();
        ++ticks;
        ASSERT_EQ(streamed->track_elapsed, whole->track_elapsed);
        ASSERT_TRUE(streamed->real_fft_enabled) << "tick " << ticks;
        ASSERT_TRUE(same_bytes(streamed->eq_heights, whole->eq_heights)) << "tick " << ticks;
        ASSERT_TRUE(same_bytes(streamed->wave_history, whole->wave_history)) << "tick " << ticks;
        if (whole->wave_history.back() != 0.02) ++analysed;
        if (streamed->pcm_data) {
            ASSERT_LE(streamed->pcm_data->size(), WINDOW_RESERVE) << "tick " << ticks;
            if (held) {
                ASSERT_EQ(allocations, 0u) << "the tick allocated (the window grew?) at tick " << ticks;
            }
        }
    }
    EXPECT_GT(analysed, 350) << "too few ticks ran the analysis for the comparison to mean much";
    EXPECT_EQ(whole->wave_history.back(), 0.02) << "the run should end past the track's end";
    EXPECT_FALSE(streamed->analysis_decoder.has_value()) << "a finished decoder is let go";
}

TEST_F(Capture, SlowDecoderIdlesThenDecaysThenTheAnalysisTakesOver) {
    const std::vector<std::int16_t> track = test_track(4.0);
    write_s16(data, track);
    // Nothing until go1, then the first second, then nothing until go2.
    install("until [ -e \"$ORVANE_FAKE_RECORD.go1\" ]; do sleep 0.01; done\n"
            "dd if=\"$ORVANE_FAKE_DATA\" bs=88200 count=1 status=none\n"
            "until [ -e \"$ORVANE_FAKE_RECORD.go2\" ]; do sleep 0.01; done\n"
            "exec dd if=\"$ORVANE_FAKE_DATA\" bs=88200 skip=1 status=none");
    constexpr std::size_t first_part = SAMPLE_RATE;

    auto p = make_player();
    auto reference = make_player();  // the whole track, stepped by hand
    reference->pcm_data = as_buffer(track);
    reference->real_fft_enabled = true;
    p->start_analysis_decoder(0);

    // Nothing yet: the idle wave, and no samples.
    for (int i = 0; i < 10; ++i) {
        now += FRAME_DELAY;
        p->update_state();
        ASSERT_FALSE(p->real_fft_enabled);
        ASSERT_FALSE(p->pcm_data.has_value());
        ASSERT_EQ(p->wave_history.back(), 0.02);
    }

    // One tick of the player, against the analysis of the whole track from
    // the same heights at the same clock.
    const auto tick_against_reference = [&] {
        reference->eq_heights = p->eq_heights;
        reference->wave_history = p->wave_history;
        now += FRAME_DELAY;
        p->update_state();
        reference->track_elapsed = p->track_elapsed;
        reference->analyze_audio_frame(p->effective_volume());
    };

    // The first second arrives and turns the analysis on; past it the bars decay.
    touch(record + ".go1");
    const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
    while (!(p->pcm_data && p->pcm_data->end_index() == first_part)) {
        ASSERT_LT(SteadyClock::now(), deadline);
        p->pump_analysis_decoder();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int analysed = 0, decayed = 0;
    while (p->track_elapsed < 1.5) {
        const std::vector<double> before = p->eq_heights;
        tick_against_reference();
        ASSERT_TRUE(p->real_fft_enabled);
        const double idx = std::trunc(p->track_elapsed * SAMPLE_RATE);
        if (idx + FFT_SIZE < first_part) {
            ASSERT_TRUE(same_bytes(p->eq_heights, reference->eq_heights)) << p->track_elapsed;
            ASSERT_TRUE(same_bytes(p->wave_history, reference->wave_history)) << p->track_elapsed;
            ++analysed;
        } else {
            ASSERT_EQ(p->wave_history.back(), 0.02);
            for (std::size_t i = 0; i < before.size(); ++i)
                ASSERT_EQ(p->eq_heights[i], before[i] + (0.02 - before[i]) * 0.15) << "bar " << i;
            ++decayed;
        }
    }
    EXPECT_GT(analysed, 5);
    EXPECT_GT(decayed, 10);

    // The rest arrives, and the analysis takes over from the heights the decay left.
    touch(record + ".go2");
    for (int i = 0; i < 30; ++i) {
        ASSERT_NO_FATAL_FAILURE(wait_delivered(*p, p->track_elapsed + FRAME_DELAY, track.size()));
        tick_against_reference();
        ASSERT_GT(p->wave_history.back(), 0.02);
        ASSERT_TRUE(same_bytes(p->eq_heights, reference->eq_heights)) << "tick " << i;
        ASSERT_TRUE(same_bytes(p->wave_history, reference->wave_history)) << "tick " << i;
    }
}

TEST_F(Capture, DecodesTheCurrentTrack) {
    install("printf '%s' \"$3\" > \"$ORVANE_FAKE_RECORD\"; printf '\\000\\000'");
    auto p = make_player();
    p->start_analysis_decoder(0);
    ASSERT_NO_FATAL_FAILURE(wait_delivered(*p, 0.0, 1));
    EXPECT_TRUE(p->real_fft_enabled);
    EXPECT_EQ(read_text(record), dir + "/b c.mp3");
}

TEST_F(Capture, NoDecoderOnPathLeavesTheAnalysisOff) {
    ::setenv("PATH", bin.c_str(), 1);
    auto p = make_player();
    p->start_analysis_decoder(0);
    now += FRAME_DELAY;
    p->update_state();
    EXPECT_FALSE(p->analysis_decoder.has_value());
    EXPECT_FALSE(p->real_fft_enabled);
    EXPECT_FALSE(p->pcm_data.has_value());
}

TEST_F(Capture, EveryWayOutEndsTheDecoderAndItsChildren) {
    // Each decoder notes itself and a child of its own on one line, then
    // writes a little and keeps the pipe open.
    install("sleep 30 & echo \"$$ $!\" >> \"$ORVANE_FAKE_RECORD\"\n"
            "printf '\\000\\100\\000\\100'\n"
            "wait");
    auto p = make_player();
    // The load comes last: without audio it leaves the track unloaded, and
    // a playing player moves on from an unloaded track at its next tick.
    const std::function<void()> ways_out[] = {
        [&] { p->start_analysis_decoder(0); },  // the next capture
        [&] { p->end_analysis_decoder(); },     // shutdown
        [&] { p.reset(); },             // the player ending any other way
        [&] { p->load_track(); },       // a load, even one that fails, ends the old decoder
    };
    for (const auto& way_out : ways_out) {
        if (!p) p = make_player();
        std::ofstream{record, std::ios::trunc};
        p->start_analysis_decoder(0);
        const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
        while (read_lines(record).empty() && SteadyClock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::vector<std::string> lines = read_lines(record);
        ASSERT_EQ(lines.size(), 1u);
        pid_t decoder = -1, child = -1;
        ASSERT_EQ(std::sscanf(lines[0].c_str(), "%d %d", &decoder, &child), 2) << lines[0];
        // The line is written just before the samples: a frame or two may
        // pass before they are in the pipe.
        for (int k = 0; k < 200 && !p->real_fft_enabled; ++k) {
            now += FRAME_DELAY;
            p->update_state();
            if (!p->real_fft_enabled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(p->real_fft_enabled);
        ASSERT_FALSE(process_ended(decoder));

        way_out();
        EXPECT_TRUE(ends_soon(decoder)) << decoder;
        EXPECT_TRUE(ends_soon(child)) << child;
        if (p) p->end_analysis_decoder();
    }
}

// In a child of the test: a start-up whose first track's decoder is running
// when an interrupt, a termination or a hang-up comes.
[[noreturn]] void start_up_then_signal(const std::string& home, const std::string& record, int sig) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("LOGNAME", "orvane-test-nobody", 1);
    install_interrupt_handler();
    PlayerOptions o;
    o.caps = {.UNIX_MODE = false, .AUDIO_AVAILABLE = true, .ANALYSIS_AVAILABLE = true};
    o.audio = std::make_unique<FakeAudio>(std::make_shared<FakeAudioScript>());
    TUIPlayer p(std::move(o));
    if (!p.analysis_decoder) std::_Exit(3);
    if (wait_for_pid(record) <= 0 || wait_for_pid(record + ".child") <= 0) std::_Exit(4);
    ::raise(sig);
    p.check_startup_interrupt();
    std::_Exit(5);
}

// The start-up sequence ends the process by the signal that came, without
// running any destructor, so it must end the decoder's group itself first.
TEST_F(FakeDecoder, SignalDuringStartUpKillsTheDecoderGroupBeforeDyingOfIt) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove(record);
        fs::remove(record + ".child");
        const std::string home = dir + "/home";
        fs::create_directories(home + "/Musics");
        touch(home + "/Musics/first.mp3");
        install("echo $$ > \"$ORVANE_FAKE_RECORD\"\n"
                "sleep 30 & echo $! > \"$ORVANE_FAKE_RECORD.child\"\n"
                "wait");
        EXPECT_EXIT(start_up_then_signal(home, record, sig), ::testing::KilledBySignal(sig), "");
        const pid_t decoder = read_pid_file(record);
        const pid_t child = read_pid_file(record + ".child");
        ASSERT_GT(decoder, 0);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(ends_soon(decoder)) << "decoder " << decoder << " outlived the player";
        EXPECT_TRUE(ends_soon(child)) << "its child " << child << " outlived the player";
    }
}

}  // namespace
