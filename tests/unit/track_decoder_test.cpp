#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "playback/audio_decoder.h"
#include "playback/track_decoder.h"
#include "support/encoded_audio.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using State = TrackDecoder::State;

bool eventually(const std::function<bool()>& done, double seconds = 20) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::int16_t> decode_whole(const std::string& path) {
    std::vector<std::int16_t> out;
    auto d = AudioDecoder::open_file(path);
    if (!d) return out;
    std::vector<std::int16_t> chunk(2 * 4096);
    while (const std::size_t n = d->decode(chunk.data(), 4096))
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(2 * n));
    return out;
}

// Reads the ring as the audio callback would, in callback-sized pieces,
// until the decoder has ended and the ring is empty.
std::vector<std::int16_t> read_to_end(TrackDecoder& t, double seconds = 20) {
    std::vector<std::int16_t> out;
    std::vector<std::int16_t> chunk(2 * 1024);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const State before = t.state();
        const std::size_t n = t.ring().read(chunk.data(), 1024);
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(2 * n));
        if (n == 0 && (before == State::ended || before == State::failed)) break;
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
}

struct RingCase {
    std::string name;
    std::size_t ring_frames;
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class TrackDecoderRing : public ::testing::TestWithParam<RingCase> {};

// Every frame the file holds reaches the ring, in order, once: whether it
// all fits at once or the thread waits for the reader again and again.
TEST_P(TrackDecoderRing, ReadyThenEndedWithEveryFrameDelivered) {
    const TempDir dir("track");
    const std::string path = dir / "tone.flac";
    ASSERT_TRUE(encode_all({{path, tone_source(1.5), {"-c:a", "flac"}}}));
    const auto want = decode_whole(path);
    ASSERT_EQ(want.size(), 2u * 66150);

    auto threads = std::make_shared<DecoderThreads>();
    auto decoder = std::make_unique<TrackDecoder>(path, 0, threads, GetParam().ring_frames);
    TrackDecoder& t = *decoder;
    EXPECT_EQ(threads->alive(), 1);
    ASSERT_TRUE(eventually([&] { return t.state() != State::opening; }));
    EXPECT_NE(t.state(), State::failed);
    const auto got = read_to_end(t);
    EXPECT_EQ(t.state(), State::ended);
    EXPECT_EQ(t.frames_produced(), want.size() / 2);
    EXPECT_TRUE(got == want) << got.size() / 2 << " frames read of " << want.size() / 2;
    ASSERT_TRUE(t.duration_seconds().has_value());
    EXPECT_NEAR(*t.duration_seconds(), 1.5, 0.01);
    // Still alive after the end, for a seek back, which decodes again from there.
    EXPECT_EQ(threads->alive(), 1);
    t.seek(60'000);
    ASSERT_TRUE(eventually([&] { return t.seeks_taken() == 1; }));
    const auto again = read_to_end(t);
    EXPECT_EQ(t.state(), State::ended);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), want.begin() + 2 * 60'000, want.end()))
        << again.size() / 2 << " frames read after the seek";
    EXPECT_EQ(again.size(), want.size() - 2 * 60'000);
    decoder.reset();
    EXPECT_TRUE(eventually([&] { return threads->alive() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, TrackDecoderRing,
                         ::testing::Values(RingCase{"AllFits", TrackDecoder::DEFAULT_RING_FRAMES},
                                           RingCase{"SmallRing", 3000}),
                         [](const auto& case_info) { return case_info.param.name; });

// A start frame and a seek: the ring holds what the decoder gives from there.
TEST(TrackDecoder, StartsAtItsFrameAndSeeksToTheExactSample) {
    const TempDir dir("track");
    const std::string path = dir / "tone.wav";
    ASSERT_TRUE(encode_all({{path, tone_source(3.0), {"-c:a", "pcm_s16le"}}}));
    const auto whole = decode_whole(path);
    ASSERT_EQ(whole.size(), 2u * 3 * 44100);

    auto threads = std::make_shared<DecoderThreads>();
    auto decoder = std::make_unique<TrackDecoder>(path, 50'000, threads, 8192);
    TrackDecoder& t = *decoder;
    std::vector<std::int16_t> got(2 * 1000);
    ASSERT_TRUE(eventually([&] { return t.ring().readable() >= 1000; }));
    ASSERT_EQ(t.ring().read(got.data(), 1000), 1000u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + 2 * 50'000));

    t.seek(12'345);
    ASSERT_TRUE(eventually([&] { return t.seeks_taken() == 1; }));
    // Until the reader has seen the flush it may still read older frames;
    // from then on only those from the seek.
    std::vector<std::int16_t> after;
    ASSERT_TRUE(eventually([&] {
        const std::size_t n = t.ring().read(got.data(), 1000);
        if (t.ring().acknowledged_flush() >= t.seek_flush())
            after.insert(after.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(2 * n));
        else
            after.clear();
        return after.size() >= 2 * 4000;
    }));
    EXPECT_EQ(t.produced_from(), 12'345);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 2 * 4000, whole.begin() + 2 * 12'345));
    decoder.reset();
    EXPECT_TRUE(eventually([&] { return threads->alive() == 0; }));
}

// What cannot be opened fails at once, a FIFO with no writer included.
TEST(TrackDecoder, FailsOnAMissingFileAFolderAndAFifo) {
    const TempDir dir("track");
    const std::string fifo = dir / "fifo.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.mp3");
    auto threads = std::make_shared<DecoderThreads>();
    std::vector<std::unique_ptr<TrackDecoder>> all;
    for (const std::string& path : {dir / "missing.mp3", dir / "folder.mp3", fifo})
        all.push_back(std::make_unique<TrackDecoder>(path, 0, threads));
    for (const auto& t : all) EXPECT_TRUE(eventually([&] { return t->state() == State::failed; }, 5));
    EXPECT_TRUE(eventually([&] { return threads->alive() == 0; }, 5));
}

// The child half of the next test: run with reads of the file stalled.
TEST(TrackDecoderStalled, InChild) {
    const char* file = std::getenv("ORVANE_DECODER_STALLED_FILE");
    if (!file) GTEST_SKIP() << "run by DestructionDoesNotWaitForAStuckRead";
    auto threads = std::make_shared<DecoderThreads>();
    auto t = std::make_unique<TrackDecoder>(file, 0, threads);
    // The thread is inside its first read, which stalls for seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(t->state(), State::opening) << "the read did not stall: nothing is shown";
    const auto before = Clock::now();
    t.reset();
    const double destroyed_ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    EXPECT_LT(destroyed_ms, 500) << "destruction waited for the read";
    EXPECT_EQ(threads->alive(), 1) << "the abandoned thread is not counted";
    // It ends by itself once the read returns.
    EXPECT_TRUE(eventually([&] { return threads->alive() == 0; }, 20)) << "the abandoned thread never ended";
    std::printf("[ stalled  ] destroyed in %.1f ms; the thread ended %.1f s later\n", destroyed_ms,
                std::chrono::duration<double>(Clock::now() - before).count());
}

// A decoder whose thread is stuck in a read of storage that stopped
// answering is destroyed at once, and its thread ends when the read returns.
// The reads stall under the test preload library, in a child process.
TEST(TrackDecoder, DestructionDoesNotWaitForAStuckRead) {
    const TempDir dir("track");
    const std::string path = dir / "slow.wav";
    ASSERT_TRUE(encode_all({{path, tone_source(1.0), {"-c:a", "pcm_s16le"}}}));
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        if (const std::string_view v(*e); !v.starts_with("GTEST_") && !v.starts_with("ASAN_OPTIONS=") &&
                                           !v.starts_with("LD_PRELOAD="))
            env_strings.emplace_back(*e);
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_strings.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                          "verify_asan_link_order=0");
    env_strings.push_back(std::string("LD_PRELOAD=") + ORVANE_STALL_READS);
    env_strings.push_back("STALL_READS_FILE=" + path);
    env_strings.push_back("STALL_READS_MS=1500");
    env_strings.push_back("STALL_READS_EVERY_MS=0");
    env_strings.push_back("ORVANE_DECODER_STALLED_FILE=" + path);
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=TrackDecoderStalled.InChild";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (its output is above)";
}

}  // namespace
