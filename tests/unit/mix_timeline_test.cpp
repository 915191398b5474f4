// The heard position from the mixer's samples: what is heard at t is what
// the mixer had reached at t - latency.

#include "playback/mix_timeline.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr std::int64_t MS = 1'000'000;
constexpr double PERIOD = 0.046;  // one 2048-frame buffer at 44.1 kHz
constexpr double LATENCY = 0.1;

std::int64_t at_ms(double ms) { return static_cast<std::int64_t>(ms * MS); }

// A mixer that plays from `from` s at t = `start` ms, one buffer every PERIOD.
struct Mixer {
    MixTimeline& line;
    double position;
    double now_ms;
    void run(double until_ms, bool paused = false) {
        while (now_ms + PERIOD * 1000 <= until_ms) {
            now_ms += PERIOD * 1000;
            if (!paused) position += PERIOD;
            line.record({at_ms(now_ms), position, line.epoch()});
        }
    }
};

TEST(MixTimeline, PlayingItIsTheMixersPositionALatencyAgo) {
    MixTimeline line;
    line.begin_epoch(10.0, at_ms(0));
    Mixer mixer{line, 10.0, 0};
    mixer.run(2000);
    for (const double t : {500.0, 1000.0, 1234.5, 1900.0})
        EXPECT_NEAR(line.heard(at_ms(t), LATENCY), 10.0 + t / 1000 - LATENCY, 1e-6) << t;
    // From the start until the first sound reaches the ear, the origin.
    EXPECT_DOUBLE_EQ(line.heard(at_ms(50), LATENCY), 10.0);
    EXPECT_DOUBLE_EQ(line.heard(at_ms(-20), LATENCY), 10.0);
}

// A pause runs on for the latency and stops where the mixer stopped; a
// resume stands for the latency; nothing ever goes back. Read as the frames
// read it, as time goes by.
TEST(MixTimeline, APauseAndAResumeMoveItOnlyAsTheSoundMoves) {
    MixTimeline line;
    line.begin_epoch(0.0, 0);
    Mixer mixer{line, 0.0, 0};
    constexpr double PAUSE_MS = 3000, RESUME_MS = 8000;
    double stopped = -1, paused_at = 0, resumed_at = -1;
    double last = 0;
    std::vector<std::pair<double, double>> seen;  // (t, heard)
    for (double t = 0; t < 10000; t += 7) {
        const bool paused = t >= PAUSE_MS && t < RESUME_MS;
        if (paused && stopped < 0) {
            stopped = mixer.position;
            paused_at = mixer.now_ms;
        }
        if (!paused && stopped >= 0 && resumed_at < 0) resumed_at = mixer.now_ms;
        mixer.run(t, paused);
        const double h = line.heard(at_ms(t), LATENCY);
        ASSERT_GE(h, last) << "back at " << t << " ms";
        last = h;
        seen.emplace_back(t, h);
    }
    const auto heard_at = [&](double t) {
        for (const auto& [when, h] : seen)
            if (when >= t) return h;
        return -1.0;
    };
    EXPECT_GT(heard_at(paused_at + 50), stopped - 0.06) << "runs on after the pause";
    EXPECT_LT(heard_at(paused_at + 50), stopped);
    EXPECT_DOUBLE_EQ(heard_at(paused_at + LATENCY * 1000 + 10), stopped);
    EXPECT_DOUBLE_EQ(heard_at(RESUME_MS - 10), stopped);
    EXPECT_DOUBLE_EQ(heard_at(resumed_at + 80), stopped) << "stands after the resume";
    EXPECT_NEAR(heard_at(resumed_at + 1000), stopped + 0.9, PERIOD);
}

TEST(MixTimeline, AfterTheLastSampleItStandsWhereTheMixerGot) {
    MixTimeline line;
    line.begin_epoch(0.0, 0);
    Mixer mixer{line, 0.0, 0};
    mixer.run(1000);
    // A callback held up by a slow read: nothing past what was mixed is heard.
    EXPECT_DOUBLE_EQ(line.heard(at_ms(5000), LATENCY), mixer.position);
    // With no latency, each sample is heard as it is mixed.
    EXPECT_DOUBLE_EQ(line.heard(at_ms(mixer.now_ms), 0), mixer.position);
}

TEST(MixTimeline, ANewEpochStartsAtItsOriginAndIgnoresWhatWasMixedBefore) {
    MixTimeline line;
    line.begin_epoch(0.0, 0);
    Mixer mixer{line, 0.0, 0};
    mixer.run(2000);
    const std::uint32_t before = line.epoch();
    line.begin_epoch(60.0, at_ms(2000));  // a seek
    EXPECT_NE(line.epoch(), before);
    // A sample of the old epoch mixed just after the seek counts for nothing.
    line.record({at_ms(2010), 2.01, before});
    EXPECT_DOUBLE_EQ(line.heard(at_ms(2020), LATENCY), 60.0);
    mixer.position = 60.0;
    mixer.run(4000);
    EXPECT_DOUBLE_EQ(line.heard(at_ms(2080), LATENCY), 60.0);
    EXPECT_NEAR(line.heard(at_ms(3000), LATENCY), 60.9, PERIOD);
}

// A reader and a writer at once: every answer is one the samples allow.
TEST(MixTimeline, AReaderBesideTheWriterNeverSeesATornSample) {
    MixTimeline line;
    line.begin_epoch(0.0, 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 200000; ++i) line.record({static_cast<std::int64_t>(i) * MS, i * 0.001, line.epoch()});
        done = true;
    });
    double last = 0;
    bool ordered = true;
    while (!done) {
        const double h = line.heard(std::int64_t{1} << 60, 0);  // the newest
        if (h < last || h > 200.0) ordered = false;
        last = h;
    }
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_DOUBLE_EQ(line.heard(std::int64_t{1} << 60, 0), 200.0);
}

}  // namespace
