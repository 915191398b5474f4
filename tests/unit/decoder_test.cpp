/*
 * Checks how decode_track_samples turns the output of an ffmpeg child process into float samples,
 * and how the player's capture step uses the result. The fake-based tests write a shell script
 * named ffmpeg into a private folder, put it on PATH and then decode, so bytes, exit status and
 * timing are known in advance. Two further tests run the real ffmpeg on files created in a
 * temporary folder. PATH, standard input, the SIGINT action and the set of children belong to the
 * whole process, so each is put back after use, and leftover children are looked for after
 * decoding.
 */
#include <atomic>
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/player.h"
#include "app/signals.h"
#include "support/audio_files.h"
#include "visuals/decoder.h"
#include "visuals/sample_buffer.h"

namespace {

namespace fs = std::filesystem;

std::string make_temp_dir() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal. The return converts it to a std::string before the array goes out of scope.
    char tmpl[] = "/tmp/orvane-decoder-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    return dir;
}

// A file that can't be opened reads as an empty string. The stop test relies on this to tell that
// the fake never wrote its process id.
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

// Copies the samples into a vector so that a whole decode can be compared, and printed on failure,
// in one expectation.
std::vector<float> to_vector(const SampleBuffer& b) { return {b.samples().begin(), b.samples().end()}; }

// Fake decoders: an executable `ffmpeg` shell script in a private bin folder
// that is put first on PATH for the duration of one test.
class FakeDecoder : public ::testing::Test {
protected:
    std::string dir;
    std::string bin;
    std::string record;  // where a fake may write what it saw
    // Stays empty when PATH was not set at all, so TearDown can unset it again instead of leaving
    // an empty value behind.
    std::optional<std::string> saved_path;

    void SetUp() override {
        dir = make_temp_dir();
        bin = dir + "/bin";
        fs::create_directory(bin);
        record = dir + "/record";
        if (const char* p = std::getenv("PATH")) saved_path = p;
        ::setenv("PATH", (bin + ":" + saved_path.value_or("/usr/bin:/bin")).c_str(), 1);
        ::setenv("ORVANE_FAKE_RECORD", record.c_str(), 1);
    }
    void TearDown() override {
        if (saved_path)
            ::setenv("PATH", saved_path->c_str(), 1);
        else
            ::unsetenv("PATH");
        ::unsetenv("ORVANE_FAKE_RECORD");
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void install(const std::string& body) {
        const std::string path = bin + "/ffmpeg";
        // The temporary stream is closed at the end of this statement, before the script is made
        // executable and run. A script still open for writing could fail to start with ETXTBSY. A
        // second install in the same test truncates the first script.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }

    // The default path need not exist, because the fakes that use it never open their input. The
    // stop flag stays false here; tests of stopping call decode_track_samples themselves.
    static std::optional<SampleBuffer> decode(const std::string& path = "/music/track.mp3") {
        std::atomic<bool> stop{false};
        return decode_track_samples(path, stop);
    }

    // With WNOHANG, waitpid returns 0 while a child still runs and a process id for one that ended
    // unreaped; only -1 with ECHILD means no child remains. errno is cleared first so that an old
    // ECHILD can't count.
    static bool no_children_left() {
        errno = 0;
        return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
    }
};

TEST_F(FakeDecoder, NothingToRunOrNothingWrittenGivesNoSamples) {
    struct Case {
        const char* name;
        const char* file;  // the whole `ffmpeg` file; nullptr: none anywhere on PATH
    };
    // The scripts use only shell built-ins and name their interpreter by absolute path, so they
    // still work when PATH holds nothing but the fake's folder.
    const Case cases[] = {
        {"no ffmpeg on PATH", nullptr},
        {"writes nothing", "#!/bin/sh\nexit 0\n"},
        {"writes only to stderr and fails", "#!/bin/sh\necho 'Invalid data found' >&2; exit 1\n"},
        {"one byte is no whole sample", "#!/bin/sh\nprintf '\\001'\n"},
        {"interpreter missing", "#!/nonexistent/interpreter\nprintf 'xx'\n"},
    };
    for (const Case& c : cases) {
        // Clears the script of the previous case. Removing a file that isn't there is no error, so
        // the first case passes through here too.
        fs::remove(bin + "/ffmpeg");
        if (c.file) {
            std::ofstream(bin + "/ffmpeg") << c.file;
            ::chmod((bin + "/ffmpeg").c_str(), 0755);
        }
        // Only the fake's folder, so that a failed start can't fall through to a real decoder.
        ::setenv("PATH", bin.c_str(), 1);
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
    // The low byte comes first and the signed value is divided by 32768: octal 000 200 is 0x8000,
    // or -32768, giving -1.0, and 377 177 is 0x7FFF, giving 32767/32768. In the split case the 001
    // at the end of the first write must be held until 200 arrives, making 0x8001, or -32767.
    const Case cases[] = {
        {"extremes and smallest steps", "printf '\\000\\200\\377\\177\\001\\000\\377\\377\\000\\000'",
         {-1.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f, -1.0f / 32768.0f, 0.0f}},
        {"odd byte count drops the last byte", "printf '\\000\\200\\377\\177\\001'", {-1.0f, 32767.0f / 32768.0f}},
        {"a sample split across two writes", "printf '\\000\\100\\001'; sleep 0.2; printf '\\200\\377\\177'",
         {0.5f, -32767.0f / 32768.0f, 32767.0f / 32768.0f}},
        {"failing exit status is ignored", "printf '\\000\\100\\000\\300'; exit 3", {0.5f, -0.5f}},
        {"crash after output keeps what was written", "printf '\\000\\100\\000\\300'; kill -SEGV $$",
         {0.5f, -0.5f}},
    };
    for (const Case& c : cases) {
        install(c.script);
        const std::optional<SampleBuffer> got = decode();
        ASSERT_TRUE(got.has_value()) << c.name;
        // Exact float comparison holds here, since a 16-bit integer divided by a power of two has
        // no rounding error.
        EXPECT_EQ(to_vector(*got), c.expected) << c.name;
        EXPECT_TRUE(no_children_left()) << c.name;
    }
}

TEST_F(FakeDecoder, HeavyStderrBeforeAndBetweenOutputDoesNotStall) {
    // Far more than a pipe holds on stderr before the first sample byte, then a
    // large stdout; reading only one pipe at a time would block both sides.
    // The stderr writers give up after 10 s, so a reader that stalls makes
    // this test slow and failing instead of hanging it.
    install(
        "timeout 10 head -c 1048576 /dev/zero >&2\n"
        "printf '\\000\\100'\n"
        "head -c 1000000 /dev/zero\n"
        "timeout 10 head -c 1048576 /dev/zero >&2\n"
        "printf '\\000\\300'");
    const auto t0 = std::chrono::steady_clock::now();
    const std::optional<SampleBuffer> got = decode();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The limit sits below the 10 s timeout in the script. A reader that ignored stderr would
    // leave the first head blocked until that timeout ends it, so the wait would pass 8 s.
    EXPECT_LT(waited, 8.0) << "the decoder stalled on a full stderr pipe";
    ASSERT_TRUE(got.has_value());
    // The script writes 2 + 1000000 + 2 bytes to stdout, which is 500002 samples. Any stderr byte
    // mixed into the samples would change this count.
    ASSERT_EQ(got->size(), 1u + 500000u + 1u);
    EXPECT_EQ((*got)[0], 0.5f);
    EXPECT_EQ((*got)[1], 0.0f);
    EXPECT_EQ((*got)[500000], 0.0f);
    EXPECT_EQ((*got)[500001], -0.5f);
}

TEST_F(FakeDecoder, ReceivesTheExactArgumentsAndNoTerminal) {
    // Quoting "$@" writes each argument on its own line with blanks and quotes intact. The links
    // are read through the script's own id, $$, because inside a command substitution the standard
    // output of readlink is a different pipe.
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
    // Close-on-exec keeps both pipe ends from reaching the child under their own numbers. The copy
    // that dup2 makes on standard input does not carry the flag, so the child would inherit that
    // one if the decoder didn't replace it.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    // Asks for a descriptor of at least 10, clear of the standard ones, to hold the real standard
    // input until the call is over.
    const int saved_stdin = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_EQ(::dup2(in[0], STDIN_FILENO), STDIN_FILENO);

    // The file name starts with a dash and holds a blank, an apostrophe and double quotes. It
    // survives unchanged only if the path is passed as a single argument and not through a shell
    // command line. The file need not exist, as the fake never opens it.
    const std::string track = dir + "/dir/-it's a \"test\".mp3";
    const std::optional<SampleBuffer> got = decode(track);

    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    ::close(in[0]);
    ::close(in[1]);

    // Standard input is already restored at this point, so an assertion that leaves the test early
    // can't pass the pipe on to later tests.
    ASSERT_TRUE(got.has_value());
    const std::vector<std::string> expected_tail = {"-y", "-i",  track, "-f", "s16le", "-ac",
                                                    "1",  "-ar", "44100", "-"};
    EXPECT_EQ(read_lines(record), expected_tail);

    // The shell's "$@" leaves out the program name, while decoder_arguments includes it as the
    // first element.
    std::vector<std::string> expected = {"ffmpeg"};
    expected.insert(expected.end(), expected_tail.begin(), expected_tail.end());
    EXPECT_EQ(decoder_arguments(track), expected);

    EXPECT_EQ(read_text(record + ".fd0"), "/dev/null\n");
    const std::string fd1 = read_text(record + ".fd1");
    const std::string fd2 = read_text(record + ".fd2");
    // rfind with position 0 is a prefix test. On Linux the link of a pipe reads "pipe:[inode]", so
    // two different texts mean that stdout and stderr are separate pipes.
    EXPECT_EQ(fd1.rfind("pipe:", 0), 0u) << fd1;
    EXPECT_EQ(fd2.rfind("pipe:", 0), 0u) << fd2;
    EXPECT_NE(fd1, fd2);
}

TEST_F(FakeDecoder, StopFlagEndsAHangingDecoderAndReapsIt) {
    struct Case {
        const char* name;
        const char* before_hang;  // shell commands before the decoder hangs
        bool stop_before_call;
    };
    const Case cases[] = {
        {"stop set before the call", "", true},
        {"stop set while it hangs silently", "", false},
        {"stop set after some samples", "printf '\\000\\100\\000\\100'", false},
    };
    for (const Case& c : cases) {
        // Without this, a case whose fake never ran would read the process id left by the case
        // before it.
        fs::remove(record);
        // exec makes sleep take over the shell's process id, so the recorded id is that of the
        // process that hangs. Without exec, killing the shell would leave sleep running with the
        // output pipes still open.
        install(std::string(c.before_hang) + "\necho $$ > \"$ORVANE_FAKE_RECORD\"\nexec sleep 30");
        std::atomic<bool> stop{c.stop_before_call};
        std::thread setter;
        if (!c.stop_before_call)
            setter = std::thread([&stop] {
                // The delay gives the fake time to record its id and write its samples before the
                // flag is set.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                stop = true;
            });

        const auto t0 = std::chrono::steady_clock::now();
        const std::optional<SampleBuffer> got = decode_track_samples("/music/long.flac", stop);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The thread holds a reference to stop, and destroying a joinable thread ends the program,
        // so it is joined before the case ends.
        if (setter.joinable()) setter.join();

        // Stopping discards samples that were already read: the third case writes two of 0.5 and
        // still gets no buffer.
        EXPECT_FALSE(got.has_value()) << c.name;
        // Far below the fake's 30 s hang: the call did not wait for the decoder.
        EXPECT_LT(waited, 10.0) << c.name;
        EXPECT_TRUE(no_children_left()) << c.name;
        const std::string pid_text = read_text(record);
        if (!pid_text.empty()) {
            // stol stops at the newline that echo adds after the number.
            const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
            errno = 0;
            // Signal 0 sends nothing and only asks whether the process exists. An ended child that
            // has not been reaped still exists, so ESRCH shows that it was both ended and reaped.
            EXPECT_EQ(::kill(pid, 0), -1) << c.name;
            EXPECT_EQ(errno, ESRCH) << c.name;
        } else {
            // Only with the flag set before the call may the id be missing, since the script may
            // then never get as far as writing it.
            EXPECT_TRUE(c.stop_before_call) << c.name << ": the fake never ran";
        }
    }
}

// ---------------------------------------------------------------------------
// The real ffmpeg over tones written by the test.

class RealDecoder : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST_F(RealDecoder, OneSecondToneComesBackAsOneSecondOfMonoAt44100) {
    struct Case {
        int channels;
        int rate;
    };
    // The cases cover a stereo mix at the target rate, resampling down from 48000 and resampling
    // up from 22050 together with a mix.
    const Case cases[] = {{2, 44100}, {1, 48000}, {2, 22050}};
    constexpr double amplitude = 0.5;
    constexpr double freq = 440.0;
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.channels) + "ch " + std::to_string(c.rate) + " Hz";
        const std::string wav = dir + "/tone " + std::to_string(c.channels) + "-" + std::to_string(c.rate) + ".wav";
        write_tone_wav(wav, freq, 1.0, amplitude, c.channels, c.rate);

        std::atomic<bool> stop{false};
        const std::optional<SampleBuffer> got = decode_track_samples(wav, stop);
        ASSERT_TRUE(got.has_value()) << name;
        // Resampling may add or drop a few samples at the ends; 300 samples are about 7 ms.
        EXPECT_NEAR(static_cast<double>(got->size()), 44100.0, 300.0) << name;

        // Skip the resampler's edges, then compare level, peak and pitch.
        const std::size_t begin = 2000, end = std::min<std::size_t>(got->size(), 42000);
        double sum = 0, peak = 0;
        int crossings = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const float v = (*got)[i];
            // A 16-bit sample divided by 32768 can reach -1.0 but never +1.0, hence the two
            // different comparisons.
            ASSERT_GE(v, -1.0f);
            ASSERT_LT(v, 1.0f);
            sum += static_cast<double>(v) * v;
            peak = std::max(peak, std::abs(static_cast<double>(v)));
            // Counts a change of sign between neighbours, with zero taken as not negative. The
            // first sample is skipped, because the one before it lies outside the window.
            if (i > begin && ((*got)[i - 1] < 0) != (v < 0)) ++crossings;
        }
        const double rms = std::sqrt(sum / static_cast<double>(end - begin));
        // A sine of amplitude 0.5 has a root mean square of 0.5/√2, about 0.354. A wrong channel
        // mix would show here as a changed level.
        EXPECT_NEAR(rms, amplitude / std::sqrt(2.0), 0.01) << name;
        EXPECT_NEAR(peak, amplitude, 0.02) << name;
        // The full window of 40000 samples lasts about 0.907 s. A 440 Hz sine crosses zero twice
        // per cycle, so about 880 crossings per second are expected.
        const double seconds = static_cast<double>(end - begin) / 44100.0;
        EXPECT_NEAR(crossings / seconds, 2 * freq, 10.0) << name;
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(RealDecoder, UnreadableFileGivesNoSamples) {
    const std::string junk = dir + "/noise.mp3";
    write_random_bytes(junk, 4096);
    std::atomic<bool> stop{false};
    EXPECT_FALSE(decode_track_samples(junk, stop).has_value());
    EXPECT_FALSE(decode_track_samples(dir + "/missing.mp3", stop).has_value());
}

// ---------------------------------------------------------------------------
// The capture step of a track load.

class Capture : public FakeDecoder {
protected:
    std::unique_ptr<TUIPlayer> player;

    void SetUp() override {
        // The base must run first: it creates dir, which the second track's path uses, and puts
        // the fake on PATH.
        FakeDecoder::SetUp();
        PlayerOptions o;
        o.caps = {.UNIX_MODE = false, .AUDIO_AVAILABLE = false, .ANALYSIS_AVAILABLE = true};
        o.start_up = false;
        // The clock stands still at 0, so nothing here depends on real time.
        o.clock = [] { return 0.0; };
        player = std::make_unique<TUIPlayer>(std::move(o));
        player->setup_fft_frequency_bands();
        player->tracks.push_back({"a", "/music/a.mp3", "Local Library", 60});
        player->tracks.push_back({"b", dir + "/b c.mp3", "Local Library", 60});
        // The second track is current, so using the first one by mistake would show in the
        // recorded path.
        player->current_track_idx = 1;
    }
    // What the previous track left behind, which a failed capture must not keep.
    void stale_samples() {
        // 5000 samples match none of the expected counts, so a buffer kept from before can't pass
        // for a new one.
        SampleBuffer old;
        for (int i = 0; i < 5000; ++i) old.push_back(0.25f);
        player->pcm_data = std::move(old);
        player->real_fft_enabled = true;
    }
};

TEST_F(Capture, EnabledExactlyWhenTheDecoderWroteASample) {
    struct Case {
        const char* name;
        const char* script;
        bool enabled;
        std::size_t count;
    };
    const Case cases[] = {
        {"two samples", "printf '\\000\\100\\000\\300'", true, 2},
        {"a single sample", "printf '\\000\\100'", true, 1},
        {"no output", "exit 1", false, 0},
        {"a lone byte", "printf '\\001'", false, 0},
    };
    for (const Case& c : cases) {
        install(c.script);
        stale_samples();
        player->capture_samples();
        EXPECT_EQ(player->real_fft_enabled, c.enabled) << c.name;
        // The flag and the buffer must change together: enabled with samples, or disabled with
        // none.
        EXPECT_EQ(player->pcm_data.has_value(), c.enabled) << c.name;
        if (player->pcm_data) {
            EXPECT_EQ(player->pcm_data->size(), c.count) << c.name;
        }
    }
}

TEST_F(Capture, DecodesTheCurrentTrack) {
    // The third argument is the input path, after -y and -i. It is written without a newline, so
    // the record must equal the path exactly.
    install("printf '%s' \"$3\" > \"$ORVANE_FAKE_RECORD\"; printf '\\000\\000'");
    player->capture_samples();
    EXPECT_TRUE(player->real_fft_enabled);
    EXPECT_EQ(read_text(record), dir + "/b c.mp3");
}

TEST_F(Capture, NoDecoderOnPathLeavesTheAnalysisOff) {
    ::setenv("PATH", bin.c_str(), 1);
    // The fake's folder is now the only one on PATH and no script was installed, so the decoder
    // can't start. The stale buffer and flag must still be cleared.
    stale_samples();
    player->capture_samples();
    EXPECT_FALSE(player->real_fft_enabled);
    EXPECT_FALSE(player->pcm_data.has_value());
}

TEST_F(Capture, AnInterruptAbandonsTheDecode) {
    install("printf '\\000\\100'; exec sleep 30");
    struct sigaction previous {};
    ::sigaction(SIGINT, nullptr, &previous);
    // The previous SIGINT action was saved just above, because this call replaces it. raise
    // returns only after the handler has run, so the interrupt is already visible to the assertion
    // below.
    install_interrupt_handler();
    ::raise(SIGINT);
    ASSERT_TRUE(interrupted());

    player->capture_samples();
    // The results are taken while the interrupt is still set. The flag and the signal action are
    // then put back before the checks, so later tests start without an interrupt.
    const bool enabled = player->real_fft_enabled;
    const bool has_samples = player->pcm_data.has_value();

    clear_interrupt();
    ::sigaction(SIGINT, &previous, nullptr);
    EXPECT_FALSE(enabled);
    EXPECT_FALSE(has_samples);
    EXPECT_TRUE(no_children_left());
}

}  // namespace
