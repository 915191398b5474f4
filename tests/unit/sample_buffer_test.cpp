#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "support/alloc_counter.h"
#include "visuals/sample_buffer.h"

namespace {

// A value that tells positions apart, exactly representable as a float.
float mark(std::size_t position) { return static_cast<float>(position % (1 << 20)); }

// Fills positions [end_index, end_index + n) with their marks.
void append_positions(SampleBuffer& b, std::size_t n) {
    const std::size_t from = b.end_index();
    float* out = b.extend(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = mark(from + i);
}

bool holds_positions(const SampleBuffer& b) {
    const auto s = b.samples();
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] != mark(b.begin_index() + i)) return false;
    return true;
}

TEST(SampleBuffer, WindowOfAbsolutePositions) {
    SampleBuffer b;
    append_positions(b, 100);
    b.drop_before(30);
    EXPECT_EQ(b.begin_index(), 30u);
    EXPECT_EQ(b.end_index(), 100u);
    EXPECT_EQ(b.size(), 70u);
    EXPECT_TRUE(holds_positions(b));

    struct Case {
        std::size_t from;
        std::size_t count;
        bool held;
    };
    const Case cases[] = {
        {30, 70, true},  {30, 0, true},   {99, 1, true},  {100, 0, true}, {29, 1, false},
        {99, 2, false},  {100, 1, false}, {0, 10, false}, {101, 0, false},
    };
    for (const Case& c : cases) {
        const auto r = b.range(c.from, c.count);
        if (c.held) {
            ASSERT_EQ(r.size(), c.count) << c.from << "+" << c.count;
            if (c.count > 0) {
                EXPECT_EQ(r[0], mark(c.from)) << c.from << "+" << c.count;
            }
        } else {
            EXPECT_TRUE(r.empty()) << c.from << "+" << c.count;
        }
    }

    // Dropping never goes back, nor past what was delivered.
    b.drop_before(10);
    EXPECT_EQ(b.begin_index(), 30u);
    b.drop_before(500);
    EXPECT_EQ(b.begin_index(), 100u);
    EXPECT_EQ(b.end_index(), 100u);
    EXPECT_TRUE(b.empty());

    // Skipped samples count as delivered and are not kept.
    append_positions(b, 5);
    b.skip(20);
    EXPECT_EQ(b.begin_index(), 125u);
    EXPECT_EQ(b.end_index(), 125u);
    append_positions(b, 3);
    EXPECT_TRUE(holds_positions(b));
    EXPECT_EQ(b.samples()[0], 125.0f);
}

TEST(SampleBuffer, AWindowSlidingThroughAnHourNeverOutgrowsItsReserve) {
    // The way the capture uses it: keep 3 s behind the newest sample, append
    // a frame's worth at a time, for an hour of audio.
    constexpr std::size_t keep = 3 * 44100;
    constexpr std::size_t reserve = 2 * keep + 4096;
    SampleBuffer b;
    b.reserve(reserve);
    const alloc_counter::Scope scope;
    for (std::size_t frame = 0; frame < 3600 * 30; ++frame) {
        append_positions(b, 1470);
        if (b.end_index() > keep) b.drop_before(b.end_index() - keep);
        ASSERT_EQ(scope.count(), 0u) << "the window outgrew its reserve at frame " << frame;
        ASSERT_LE(b.size(), keep);
    }
    EXPECT_EQ(b.end_index(), 3600u * 30 * 1470);
    EXPECT_TRUE(holds_positions(b));
}

}  // namespace
