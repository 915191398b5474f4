/*
 * Checks SampleRing twice: against a table of short single-threaded scripts, then with one thread
 * writing and flushing while another reads. In both, the contents of a frame are derived from its
 * absolute write position, so the expected output can be computed rather than recorded. The
 * scripts compare exact counts and samples after each step. The threaded test cannot predict which
 * frames a flush drops, so it checks the order of what arrives and where the gaps end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "playback/sample_ring.h"

namespace {

// Frame i holds (i, ~i), so a frame out of place or a torn one shows.
std::vector<std::int16_t> frames_from(std::uint64_t first, std::size_t n) {
    std::vector<std::int16_t> s(n * 2);
    for (std::size_t k = 0; k < n; ++k) {
        s[2 * k] = static_cast<std::int16_t>(first + k);
        s[2 * k + 1] = static_cast<std::int16_t>(~(first + k));
    }
    return s;
}

// The expect field is checked for 'w' and 'r' only; flush and acknowledge steps are checked
// against the running flush count instead.
struct Step {
    char op;  // 'w' write n frames, 'r' read n frames, 'f' flush, 'a' acknowledge without reading
    std::size_t n;
    std::size_t expect;        // frames written or read
    std::int64_t first_frame;  // of a read: the frame it begins with (-1: none)
};

// The name becomes the suffix of the generated test's name, so it must be unique and hold only
// characters GoogleTest accepts there.
struct RingCase {
    std::string name;
    std::size_t capacity;
    std::vector<Step> steps;
};

// Frame numbers run on across flushes and wraps. In TwoFlushesBeforeARead, 3 + 2 frames are
// dropped, so the read begins at frame 5. In FlushedSlotsFreeOnceTheReaderSkips, the write after
// the flush still gets 0: the slots come free only when a read, itself returning 0, has moved past
// them.
const std::vector<RingCase> CASES = {
    {"ReadsWhatWasWritten", 8, {{'w', 5, 5, -1}, {'r', 3, 3, 0}, {'r', 3, 2, 3}, {'r', 3, 0, -1}}},
    {"WriteStopsWhenFull", 8, {{'w', 10, 8, -1}, {'w', 1, 0, -1}, {'r', 2, 2, 0}, {'w', 5, 2, -1}, {'r', 8, 8, 2}}},
    {"WrapsAroundTheEnd", 8, {{'w', 6, 6, -1}, {'r', 6, 6, 0}, {'w', 7, 7, -1}, {'r', 4, 4, 6}, {'r', 4, 3, 10}}},
    {"FlushDropsWhatIsUnread", 8, {{'w', 6, 6, -1}, {'r', 2, 2, 0}, {'f', 0, 0, -1}, {'r', 8, 0, -1}}},
    {"FlushedSlotsFreeOnceTheReaderSkips", 8,
     {{'w', 8, 8, -1}, {'f', 0, 0, -1}, {'w', 1, 0, -1}, {'r', 1, 0, -1}, {'w', 8, 8, -1}, {'r', 8, 8, 8}}},
    {"WritesAfterAFlushAreRead", 8, {{'w', 4, 4, -1}, {'f', 0, 0, -1}, {'w', 3, 3, -1}, {'r', 8, 3, 4}}},
    {"TwoFlushesBeforeARead", 8,
     {{'w', 3, 3, -1}, {'f', 0, 0, -1}, {'w', 2, 2, -1}, {'f', 0, 0, -1}, {'w', 2, 2, -1}, {'r', 8, 2, 5}}},
    {"AcknowledgingFreesFlushedSlotsWithoutARead", 8,
     {{'w', 8, 8, -1}, {'f', 0, 0, -1}, {'a', 0, 0, -1}, {'w', 8, 8, -1}, {'r', 8, 8, 8}}},
    {"FlushOfAnEmptyRing", 4, {{'f', 0, 0, -1}, {'w', 4, 4, -1}, {'r', 4, 4, 0}}},
    {"OneFrameRing", 1, {{'w', 3, 1, -1}, {'r', 2, 1, 0}, {'w', 3, 1, -1}, {'r', 1, 1, 1}}},
};

class RingSteps : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingSteps, EachStepMovesWhatItShould) {
    const RingCase& c = GetParam();
    SampleRing ring(c.capacity);
    std::uint64_t written = 0;
    std::uint64_t flushes = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.op == 'w') {
            const auto in = frames_from(written, s.n);
            const std::size_t put = ring.write(in.data(), s.n);
            EXPECT_EQ(put, s.expect);
            // Only accepted frames count, so refused ones are offered again under the same
            // positions: after 8 of 10 are taken, the next write starts at frame 8.
            written += put;
        } else if (s.op == 'r') {
            // One frame more than asked for, filled with 77, so that a write past the returned
            // count shows up in the comparison below.
            std::vector<std::int16_t> out(s.n * 2 + 2, 77);
            const std::size_t got = ring.read(out.data(), s.n);
            EXPECT_EQ(got, s.expect);
            // The -1 of a read that expects nothing is raised to 0 before the unsigned cast; with
            // got at 0 the start does not matter.
            auto want = frames_from(static_cast<std::uint64_t>(std::max<std::int64_t>(s.first_frame, 0)), got);
            want.resize(s.n * 2 + 2, 77);
            EXPECT_EQ(out, want);
            EXPECT_EQ(out[got * 2], 77) << "read past what it returned";
            EXPECT_EQ(ring.acknowledged_flush(), flushes) << "a read acknowledges the newest flush";
        } else if (s.op == 'a') {
            ring.acknowledge_flush();
            EXPECT_EQ(ring.acknowledged_flush(), flushes);
        } else {
            EXPECT_EQ(ring.flush(), ++flushes);
        }
        EXPECT_LE(ring.readable(), c.capacity);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RingSteps, ::testing::ValuesIn(CASES),
                         [](const auto& case_info) { return case_info.param.name; });

// A decoder and an audio callback at full speed: every frame comes in
// order exactly once unless a flush dropped it, a jump lands exactly on a
// flush's position, and once a flush is acknowledged nothing written before
// it is read. Each frame carries its write position.
TEST(SampleRing, TwoThreadsKeepOrderAndFlushes) {
    constexpr std::uint32_t TOTAL = 400'000;
    constexpr std::uint32_t FLUSH_EVERY = 9'973;
    // 400,000 / 9,973 gives 40 flushes. Chunks are at most 137 frames, so the last flush falls
    // below position 399,057 and over 900 frames follow it undropped. The reading loop relies on
    // this to reach the final frame.
    constexpr std::size_t FLUSHES = TOTAL / FLUSH_EVERY;
    SampleRing ring(1000);
    // Where flush k was made, stored before it is.
    std::vector<std::atomic<std::uint32_t>> flush_at(FLUSHES + 1);

    std::thread producer([&] {
        std::uint32_t next = 0;
        std::uint64_t flushes = 0;
        std::vector<std::int16_t> chunk;
        while (next < TOTAL) {
            if (flushes < FLUSHES && next >= (flushes + 1) * FLUSH_EVERY) {
                // The position must be published before the flush, because the reader looks it up
                // as soon as it sees the jump or the acknowledgement.
                flush_at[flushes + 1].store(next, std::memory_order_release);
                flushes = ring.flush();
            }
            const std::uint32_t n = std::min<std::uint32_t>(37 + next % 101, TOTAL - next);
            chunk.assign(std::size_t{n} * 2, 0);
            for (std::uint32_t k = 0; k < n; ++k) {
                // The position is split over both channels, low half first: 70,000 becomes 4,464
                // and 1.
                chunk[2 * k] = static_cast<std::int16_t>((next + k) & 0xFFFF);
                chunk[2 * k + 1] = static_cast<std::int16_t>((next + k) >> 16);
            }
            std::size_t done = 0;
            while (done < n) {
                done += ring.write(chunk.data() + done * 2, n - done);
                if (done < n) std::this_thread::yield();
            }
            next += n;
        }
    });

    // Entries for flushes not yet made hold 0, which no forward jump can land on.
    const auto is_flush_position = [&](std::uint32_t p) {
        for (std::size_t k = 1; k <= FLUSHES; ++k)
            if (flush_at[k].load(std::memory_order_acquire) == p) return true;
        return false;
    };
    std::vector<std::int16_t> out(512 * 2);
    std::int64_t last = -1;
    std::uint32_t floor = 0;  // no frame below this once its flush is acknowledged
    // Counted rather than asserted on the spot: a fatal assertion returning from here would
    // destroy a joinable thread and terminate the program.
    std::size_t faults = 0;
    std::size_t jumps = 0;
    std::uint64_t frames_read = 0;
    while (last + 1 < static_cast<std::int64_t>(TOTAL)) {
        // Asks for 1 to 512 frames, varying with progress and never more than out can hold.
        const std::size_t got = ring.read(out.data(), 1 + frames_read % 512);
        for (std::size_t k = 0; k < got; ++k) {
            // The casts to unsigned stop a negative low half from sign-extending over the high
            // one.
            const auto p = static_cast<std::uint32_t>(static_cast<std::uint16_t>(out[2 * k]) |
                                                      (static_cast<std::uint16_t>(out[2 * k + 1]) << 16));
            if (p < floor) ++faults;
            if (static_cast<std::int64_t>(p) != last + 1) {
                // A gap may only go forward and must end on a recorded flush position; repeated or
                // older frames count as faults.
                if (static_cast<std::int64_t>(p) <= last || !is_flush_position(p)) ++faults;
                ++jumps;
            }
            last = p;
        }
        // Everything from here on was written after the acknowledged flush.
        if (const std::uint64_t acked = ring.acknowledged_flush(); acked > 0)
            floor = std::max(floor, flush_at[acked].load(std::memory_order_acquire));
        frames_read += got;
        if (got == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_EQ(faults, 0u);
    EXPECT_EQ(last, TOTAL - 1) << "the last frames, never flushed, did not all come";
    EXPECT_EQ(ring.acknowledged_flush(), FLUSHES);
    std::printf("[ ring     ] %llu frames read, %zu jumps over %zu flushes\n",
                static_cast<unsigned long long>(frames_read), jumps, FLUSHES);
}

}  // namespace
