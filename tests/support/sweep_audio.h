#pragma once

// A test track whose sound tells which moment of it is playing, and the
// reader of recordings made while it plays: the output file of SDL's disk
// driver, or parec's recording of a sink's monitor. Both are raw signed
// 16-bit stereo at 44100 Hz that grow in real time, so the position heard at
// any moment is the position the recording's tail carries.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/encoded_audio.h"

// A sine whose frequency rises linearly with the position in the track:
// any 46 ms of it name their moment. 200 Hz at the start, 100 Hz more each
// second, so a 30 s track ends at 3.2 kHz, well inside what mp3 and AAC keep;
// an error of 1 Hz in the reading is 10 ms.
inline constexpr double SWEEP_START_HZ = 200.0;
inline constexpr double SWEEP_HZ_PER_SECOND = 100.0;
inline constexpr double SWEEP_AMPLITUDE = 0.5;
inline constexpr double RECORDING_RATE = 44100.0;

inline FfmpegArgs sweep_source(double seconds) {
    // The phase 2π(f0·t + k·t²/2) has the frequency f0 + k·t.
    char expr[160];
    std::snprintf(expr, sizeof expr, "%g*sin(2*PI*(%g*t+%g*t*t))", SWEEP_AMPLITUDE, SWEEP_START_HZ,
                  SWEEP_HZ_PER_SECOND / 2);
    return {"-f", "lavfi", "-i",
            std::string("aevalsrc=") + expr + ":s=44100:d=" + std::to_string(seconds) +
                ",aformat=channel_layouts=stereo[out0]"};
}

inline FfmpegArgs mp3_codec() { return lame({"-b:a", "320k"}); }
inline FfmpegArgs m4a_codec() { return {"-c:a", "aac", "-b:a", "192k"}; }

// sweep.mp3 and sweep.m4a (which SDL2_mixer leaves to the ffmpeg fallback)
// in `dir`, in one ffmpeg run; true when it succeeded.
inline bool encode_sweeps(const std::string& dir, double seconds) {
    return encode_all({{dir + "/sweep.mp3", sweep_source(seconds), mp3_codec()},
                       {dir + "/sweep.m4a", sweep_source(seconds), m4a_codec()}});
}

// Enough for one reading: 46 ms, nine periods of the lowest frequency.
inline constexpr std::size_t READ_WINDOW_FRAMES = 2048;
// Steps in which silence and sound are told apart: 10 ms.
inline constexpr std::size_t BLOCK_FRAMES = 441;
// The sweep reaches the sink at 0.35 RMS at the player's 70 %; rounding and
// dither stay far below this.
inline constexpr double SOUND_RMS = 0.01;

inline double block_rms(const std::vector<std::int16_t>& stereo, std::size_t first_frame, std::size_t frames) {
    double sum = 0;
    const std::size_t end = std::min(stereo.size() / 2, first_frame + frames);
    if (end <= first_frame) return 0;
    for (std::size_t f = first_frame; f < end; ++f) {
        const double v = stereo[2 * f] / 32768.0;
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(end - first_frame));
}

// The sweep's position at the moment of the last frame of `stereo`
// (interleaved left and right), read from its left channel; nothing unless
// every part of it is sound, its periods run evenly and both its halves
// tell the same moment (a window across a gap or a jump does not). Between two rising zero
// crossings lie a whole number of periods, whose mean frequency is the
// sweep's frequency at their midpoint; the rest is counted in samples.
inline std::optional<double> sweep_position_at_end(const std::vector<std::int16_t>& stereo) {
    const std::size_t frames = stereo.size() / 2;
    if (frames < READ_WINDOW_FRAMES / 2) return std::nullopt;
    const std::size_t quarter = frames / 4;
    for (std::size_t q = 0; q < 4; ++q)
        if (block_rms(stereo, q * quarter, quarter) < SOUND_RMS) return std::nullopt;
    std::vector<double> crossings;
    for (std::size_t f = 1; f < frames; ++f) {
        const double a = stereo[2 * (f - 1)];
        const double b = stereo[2 * f];
        if (a < 0 && b >= 0) crossings.push_back(static_cast<double>(f - 1) + (-a) / (b - a));
    }
    if (crossings.size() < 7) return std::nullopt;
    // Within 46 ms the sweep's period changes by under 3 %; a gap, however
    // short, or a splice makes one period stand out.
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
    std::vector<double> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double typical = sorted[sorted.size() / 2];
    for (const double p : periods)
        if (std::abs(p - typical) > 0.05 * typical) return std::nullopt;
    // The position at the midpoint of crossings [from, to].
    const auto position_between = [&](std::size_t from, std::size_t to) {
        const double hz = static_cast<double>(to - from) * RECORDING_RATE / (crossings[to] - crossings[from]);
        return std::pair{(hz - SWEEP_START_HZ) / SWEEP_HZ_PER_SECOND, (crossings[from] + crossings[to]) / 2};
    };
    const std::size_t last = crossings.size() - 1;
    const auto [early, early_at] = position_between(0, last / 2);
    const auto [late, late_at] = position_between(last / 2, last);
    if (std::abs((late - early) - (late_at - early_at) / RECORDING_RATE) > 0.03) return std::nullopt;
    const auto [whole, whole_at] = position_between(0, last);
    return whole + (static_cast<double>(frames) - whole_at) / RECORDING_RATE;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// A moment of the recording that carried sound: when it arrived, where in
// the sweep it was, and its frame in the recording.
struct Heard {
    SteadyTime at;
    double position = 0;
    std::size_t frame = 0;
};

// A raw s16le stereo file another process writes in real time. A thread
// notes every 2 ms how far it has grown, so each sample's time of arrival is
// known to a few milliseconds.
class Recording {
public:
    explicit Recording(std::string path) : path_(std::move(path)) {
        note(std::chrono::steady_clock::now());
        watcher_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                note(std::chrono::steady_clock::now());
            }
        });
    }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    const std::string& path() const { return path_; }

    std::size_t bytes() const {
        const std::lock_guard lock(mutex_);
        return growth_.back().second;
    }
    // How much had arrived by `t`.
    std::size_t bytes_at(SteadyTime t) const {
        const std::lock_guard lock(mutex_);
        auto it = std::upper_bound(growth_.begin(), growth_.end(), t,
                                   [](SteadyTime v, const auto& e) { return v < e.first; });
        return it == growth_.begin() ? 0 : std::prev(it)->second;
    }
    // When frame `frame` had arrived.
    SteadyTime arrival_of_frame(std::size_t frame) const {
        const std::size_t byte = frame * 4 + 3;
        const std::lock_guard lock(mutex_);
        for (const auto& [t, size] : growth_)
            if (size > byte) return t;
        return growth_.back().first;
    }

    // Frames [first, first + count) as far as they exist, interleaved.
    std::vector<std::int16_t> frames(std::size_t first, std::size_t count) const {
        std::ifstream f(path_, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(first * 4));
        std::vector<char> bytes(count * 4);
        f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, f.gcount())) / 4 * 4);
        std::vector<std::int16_t> out(bytes.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
        return out;
    }

    // The sweep's position at recording frame `end` (exclusive), when the
    // window before it is all sound.
    std::optional<double> position_at_frame(std::size_t end) const {
        if (end < READ_WINDOW_FRAMES) return std::nullopt;
        return sweep_position_at_end(frames(end - READ_WINDOW_FRAMES, READ_WINDOW_FRAMES));
    }

    // What was being heard at `t`: the position of the last sample arrived by then.
    std::optional<double> heard_at(SteadyTime t) const { return position_at_frame(bytes_at(t) / 4); }
    std::optional<double> heard_now() const { return position_at_frame(bytes() / 4); }

    // The last sound that had arrived by `t`, looking back at most `look_back_s`.
    std::optional<Heard> last_heard_before(SteadyTime t, double look_back_s = 10) const {
        const std::size_t end = bytes_at(t) / 4;
        const auto steps = static_cast<std::size_t>(look_back_s * RECORDING_RATE) / BLOCK_FRAMES;
        for (std::size_t i = 0; i <= steps && end >= READ_WINDOW_FRAMES + i * BLOCK_FRAMES; ++i) {
            const std::size_t at = end - i * BLOCK_FRAMES;
            if (const auto p = position_at_frame(at)) return Heard{arrival_of_frame(at - 1), *p, at};
        }
        return std::nullopt;
    }

    // The first sound after frame `from` among what has arrived, as the
    // position of its onset; `from` moves on over the silence already
    // searched, so a caller waiting for sound reads each part once.
    std::optional<Heard> first_heard_from(std::size_t& from) const {
        const std::size_t end = bytes() / 4;
        while (from + BLOCK_FRAMES <= end) {
            const std::size_t chunk = std::min<std::size_t>(end - from, 44100) / BLOCK_FRAMES * BLOCK_FRAMES;
            const auto samples = frames(from, chunk);
            std::size_t onset = chunk;
            for (std::size_t b = 0; b + BLOCK_FRAMES <= chunk; b += BLOCK_FRAMES)
                if (block_rms(samples, b, BLOCK_FRAMES) >= SOUND_RMS) {
                    onset = b;
                    break;
                }
            if (onset == chunk) {
                from += chunk;
                continue;
            }
            // Read past the block the sound began in, which may be partly silence.
            const std::size_t window_end = from + onset + BLOCK_FRAMES + READ_WINDOW_FRAMES;
            if (window_end > end) return std::nullopt;  // not all arrived yet
            const auto p = position_at_frame(window_end);
            if (!p) {
                // A click, not the sweep: past it.
                from += onset + BLOCK_FRAMES;
                continue;
            }
            const std::size_t at = from + onset;
            return Heard{arrival_of_frame(at), *p - static_cast<double>(window_end - at) / RECORDING_RATE, at};
        }
        return std::nullopt;
    }

    // The first sound arriving after `t`, among what has arrived.
    std::optional<Heard> first_heard_after(SteadyTime t) const {
        std::size_t from = bytes_at(t) / 4;
        return first_heard_from(from);
    }

private:
    void note(SteadyTime t) {
        struct stat st {};
        const std::size_t size = ::stat(path_.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
        const std::lock_guard lock(mutex_);
        if (growth_.empty() || growth_.back().second != size) growth_.emplace_back(t, size);
    }

    std::string path_;
    mutable std::mutex mutex_;
    std::vector<std::pair<SteadyTime, std::size_t>> growth_;  // when the file first reached each size
    std::jthread watcher_;  // last: it stops before the rest goes
};
