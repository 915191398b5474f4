/*
 * Checks playback through an ffmpeg child process: reading the length from its report, building
 * its arguments, and the life of a stream from start to reaping. The stream tests put a shell
 * script named ffmpeg first on PATH, so a test must install its script before it starts a stream.
 * Two callers are then imitated from the test's thread: the frame loop, which polls until the
 * start is decided, and the audio thread, which mixes PCM once the stream has begun. Sleeps inside
 * the scripts set the order in which output, polls and mixing meet.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "playback/fallback_stream.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

TEST(ReportedDuration, ReadsFfmpegsInputLength) {
    struct Case {
        const char* report;
        std::optional<double> seconds;
    };
    // 00:03:12.45 is 3 * 60 + 12.45 = 192.45 seconds. The fraction may have one digit or be
    // absent, but N/A, 61 minutes or a stray letter gives no value at all rather than zero or a
    // partly read length.
    const Case cases[] = {
        {"Input #0, mov,mp4,m4a, from 'a.m4a':\n  Duration: 00:03:12.45, start: 0.000000, bitrate: 129 kb/s\n",
         192.45},
        {"  Duration: 01:00:00.00, start", 3600.0},
        {"  Duration: 00:00:09.5,", 9.5},
        {"  Duration: 00:00:07\n", 7.0},
        {"  Duration: N/A, start: 0.000000", std::nullopt},
        {"  Duration: 00:61:00.00,", std::nullopt},
        {"  Duration: 00:00:0x.00,", std::nullopt},
        {"no length here", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = parse_reported_duration(c.report);
        // ASSERT, because the comparison below dereferences both optionals and only `got` is
        // tested there.
        ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.report;
        if (got) {
            EXPECT_NEAR(*got, *c.seconds, 1e-9) << c.report;
        }
    }
}

TEST(StreamArguments, PathIsOneArgumentThatIsNeverAnOptionOrAProtocol) {
    // The name starts like an option and contains spaces, shell syntax and a protocol prefix, so
    // any splitting or interpretation of it would change the arguments.
    const std::string path = "-i; rm -rf ~/x $(y) concat:a|b.m4a";
    const auto args = fallback_arguments(path, PcmFormat{48000, 2});
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), "ffmpeg");
    // Counts whole elements, so a path that was split at its spaces or given quotes would count as
    // 0.
    EXPECT_EQ(std::count(args.begin(), args.end(), "file:" + path), 1);
    // Gives the argument after `flag`, or an empty string when the flag is absent or last, so a
    // missing flag fails the comparison instead of reading past the end.
    auto at = [&](const std::string& flag) {
        const auto it = std::find(args.begin(), args.end(), flag);
        return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(at("-ar"), "48000");
    EXPECT_EQ(at("-ac"), "2");
    EXPECT_EQ(at("-i"), "file:" + path);
}

// Fake decoders first on PATH, written as shell scripts.
class StreamDecoder : public ::testing::Test {
protected:
    TempDir dir{"stream"};
    // Built from `dir`, so it has to stay declared after it.
    std::string bin = dir / "bin";
    // Empty when PATH was not set at all, which TearDown restores by unsetting it rather than by
    // setting it to "".
    std::optional<std::string> saved_path;

    void SetUp() override {
        std::filesystem::create_directories(bin);
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        if (const char* p = std::getenv("PATH")) saved_path = p;
        ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        if (saved_path)
            ::setenv("PATH", saved_path->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    void install(const std::string& body) {
        const std::string path = bin + "/ffmpeg";
        // The temporary ofstream closes at the end of this statement, so the script is complete
        // before a stream can run it. Opening it again truncates the file, which lets a test
        // install one script after another.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    static std::unique_ptr<FallbackStream> start() { return FallbackStream::start("/music/a.m4a", PcmFormat{}); }
    // Polls as the frame loop would until the start is decided, for at most a few seconds.
    static LoadState settle(FallbackStream& s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        LoadState state = s.poll_start();
        // If time runs out the result is still `starting`, so a stuck decoder fails the caller's
        // comparison instead of hanging the test.
        while (state == LoadState::starting && std::chrono::steady_clock::now() < deadline) {
            ::usleep(10000);
            state = s.poll_start();
        }
        return state;
    }
    // A stream whose decoder has produced its first PCM.
    static std::unique_ptr<FallbackStream> start_ready() {
        auto s = start();
        // Null therefore means either that no process started or that no PCM came, and one null
        // check in the test covers both.
        if (s && settle(*s) != LoadState::sounding) s.reset();
        return s;
    }
    // Once the process module has reaped what the decoders handed it, as the
    // loop's reaper does every frame.
    static bool no_children_left() {
        wait_for_ended_children();
        errno = 0;
        // With WNOHANG, 0 would mean a child that is still running and a positive value one that
        // was left unreaped. Only -1 with ECHILD shows that no child exists.
        return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
    }
    // Mixes `bytes` into silence and returns the result as samples.
    static std::vector<std::int16_t> mixed(FallbackStream& s, std::size_t bytes) {
        // Zeroed, so whatever is in the result came from the stream. Two bytes make one sample: 16
        // bytes are 8 samples, or 4 stereo frames.
        std::vector<std::int16_t> out(bytes / 2, 0);
        s.mix(reinterpret_cast<std::uint8_t*>(out.data()), static_cast<int>(bytes));
        return out;
    }
    // Mixes `bytes` again and again until they bring sound, for at most a few seconds.
    static std::vector<std::int16_t> first_sound(FallbackStream& s, std::size_t bytes) {
        std::vector<std::int16_t> heard;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            heard = mixed(s, bytes);
            // Testing the first sample is enough, because PCM that arrives after an underrun is
            // placed at the front of the next block. After the deadline the last silent block is
            // returned.
            if (heard[0] != 0) break;
            ::usleep(5000);
        }
        return heard;
    }
    // Mixes until the stream ends, for at most a few seconds.
    static bool runs_to_end(FallbackStream& s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!s.finished() && std::chrono::steady_clock::now() < deadline) {
            mixed(s, 4096);
            ::usleep(10000);
        }
        return s.finished();
    }
};

// Two stereo frames of s16le: (1000, -1000), (2000, -2000).
const char* const TWO_FRAMES = R"(printf '\350\003\030\374\320\007\060\370')";

TEST_F(StreamDecoder, FileFfmpegCannotDecodeFailsItsStartAndLeavesNoChild) {
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"fails at once", "echo 'Invalid data found when processing input' >&2; exit 1"},
        {"writes nothing", "exit 0"},
        {"closes its output and lingers", "exec >&-; sleep 1"},
    };
    for (const Case& c : cases) {
        // Begun, the audio thread meets the end of the pipe first: still no start.
        for (const bool begun : {false, true}) {
            install(c.body);
            auto s = start();
            ASSERT_NE(s, nullptr) << c.name << ": ffmpeg itself started";
            if (begun) {
                s->begin();
                EXPECT_TRUE(runs_to_end(*s)) << c.name;
            }
            EXPECT_EQ(settle(*s), LoadState::failed) << c.name << (begun ? ", begun" : "");
            EXPECT_EQ(s->poll_start(), LoadState::failed) << c.name << ": a failure stays";
            s.reset();
            EXPECT_TRUE(no_children_left()) << c.name;
        }
    }
    // PATH is narrowed to the directory just emptied, because an ffmpeg in /usr/bin would
    // otherwise be found. TearDown puts PATH back.
    std::filesystem::remove(bin + "/ffmpeg");
    ::setenv("PATH", bin.c_str(), 1);
    EXPECT_EQ(start(), nullptr) << "no ffmpeg on PATH";
}

TEST_F(StreamDecoder, StartNeverWaitsAndADecoderThatStaysSilentFailsAtTheTimeout) {
    // exec makes the sleep take the shell's place, so killing the child leaves no separate sleep
    // behind.
    install("exec sleep 30");
    const auto begun = std::chrono::steady_clock::now();
    auto s = FallbackStream::start("/music/a.m4a", PcmFormat{}, std::chrono::milliseconds(300));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->poll_start(), LoadState::starting);
    // Far below the decoder's 30 s: the start waited for nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    EXPECT_EQ(settle(*s), LoadState::failed);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300)) << "failed before the timeout";
    s.reset();
    EXPECT_TRUE(no_children_left());
}

TEST_F(StreamDecoder, StreamBegunBeforeItsFirstPcmSoundsWhenItArrives) {
    // The 0.4 s delay leaves time to poll and mix before any PCM exists, and the last sleep keeps
    // the decoder alive after its two frames.
    install(std::string("echo '  Duration: 00:00:04.00, start: 0.0' >&2; sleep 0.4; ") + TWO_FRAMES + "; sleep 1");
    auto s = start();
    ASSERT_NE(s, nullptr);
    s->begin();
    EXPECT_EQ(s->poll_start(), LoadState::starting);
    EXPECT_EQ(mixed(*s, 16), std::vector<std::int16_t>(8, 0)) << "nothing to mix yet";
    EXPECT_FALSE(s->duration().has_value()) << "the length comes with the first PCM";

    // The two frames fill 4 of the 8 samples and the rest stays silent.
    EXPECT_EQ(first_sound(*s, 16), (std::vector<std::int16_t>{1000, -1000, 2000, -2000, 0, 0, 0, 0}));
    // The audio thread took the PCM before the frame loop looked: still a start.
    EXPECT_EQ(settle(*s), LoadState::sounding);
    ASSERT_TRUE(s->duration().has_value());
    EXPECT_DOUBLE_EQ(*s->duration(), 4.0);
}

TEST_F(StreamDecoder, MixesThePcmAtTheVolumeAndEndsAtTheDecodersEnd) {
    struct Case {
        int volume;
        std::vector<std::int16_t> expected;  // the mixer's truncating scale of 128
    };
    // A sample is scaled by volume / 128: at 64, 1000 becomes 500. At 0 the output is silent, yet
    // the stream must still run to its end.
    const Case cases[] = {
        {128, {1000, -1000, 2000, -2000, 0, 0, 0, 0}},
        {64, {500, -500, 1000, -1000, 0, 0, 0, 0}},
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        install(std::string("echo '  Duration: 00:01:02.50, start: 0.0' >&2\n") + TWO_FRAMES);
        auto s = start_ready();
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->duration().has_value());
        EXPECT_DOUBLE_EQ(*s->duration(), 62.5);
        EXPECT_TRUE(s->at_start());

        // This must also consume nothing, since the mix after begin() expects the very first
        // frame.
        EXPECT_EQ(mixed(*s, 16), std::vector<std::int16_t>(8, 0)) << "nothing sounds before it begins";
        s->set_volume(c.volume);
        s->begin();
        EXPECT_FALSE(s->at_start());
        EXPECT_EQ(mixed(*s, 16), c.expected) << "volume " << c.volume;
        EXPECT_TRUE(runs_to_end(*s)) << "the end of the pipe ends the stream";
    }
    EXPECT_TRUE(no_children_left());
}

TEST_F(StreamDecoder, PausedStreamHoldsItsPositionAndUnderrunIsSilenceNotTheEnd) {
    // One frame, a pause in the decoder's output, then the next frame.
    install(R"(printf '\350\003\030\374'; sleep 0.5; printf '\320\007\060\370')");
    auto s = start_ready();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->duration().has_value()) << "no length reported";
    s->begin();
    s->set_paused(true);
    EXPECT_EQ(mixed(*s, 8), std::vector<std::int16_t>(4, 0));
    s->set_paused(false);
    // Eight bytes ask for two frames but only one has been written, so the second half is an
    // underrun. Had the paused mix taken that frame, this block would be all zeros.
    EXPECT_EQ(mixed(*s, 8), (std::vector<std::int16_t>{1000, -1000, 0, 0})) << "paused took nothing";
    EXPECT_FALSE(s->finished()) << "a decoder that is only slow has not ended";

    EXPECT_EQ(first_sound(*s, 8), (std::vector<std::int16_t>{2000, -2000, 0, 0}));
    EXPECT_TRUE(runs_to_end(*s));
}

TEST_F(StreamDecoder, AFrameSplitAcrossWritesIsMixedWhole) {
    // The first write stops inside the second sample: \030\374 is -1000 with the low byte first,
    // and only \030 has arrived.
    install(R"(printf '\350\003\030'; sleep 0.3; printf '\374\320\007\060\370')");
    // Three bytes are enough for the start to count as sounding, although they do not yet make a
    // frame that can be mixed.
    auto s = start_ready();
    ASSERT_NE(s, nullptr);
    s->begin();
    EXPECT_EQ(mixed(*s, 8), std::vector<std::int16_t>(4, 0)) << "three bytes are no whole frame";
    ::usleep(600000);
    // By now the script's 0.3 s pause is over. Losing the three held bytes would shift every later
    // sample, so both frames must come out intact.
    EXPECT_EQ(mixed(*s, 8), (std::vector<std::int16_t>{1000, -1000, 2000, -2000}));
}

TEST_F(StreamDecoder, DestroyingTheStreamKillsAndReapsTheDecoder) {
    const std::string pid_file = dir / "decoder.pid";
    // $$ is the shell's pid, and exec keeps it for the sleep, so the file names the decoder
    // itself. It is written before the PCM, so it exists once start_ready() returns a stream.
    install("echo $$ > '" + pid_file + "'; " + std::string(TWO_FRAMES) + "; exec sleep 30");
    auto s = start_ready();
    ASSERT_NE(s, nullptr);
    const pid_t pid = read_pid_file(pid_file);
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only tests that the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    s.reset();
    EXPECT_TRUE(no_children_left());
}

}  // namespace
