#include "visuals/analysis_decoder.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <utility>

namespace {
// One pipe's worth per read.
constexpr std::size_t STAGING_BYTES = 65536;
// Per pump: about 12 s of audio, a fraction of a millisecond to copy, so a
// frame never waits long even while a jump of the clock is caught up.
constexpr std::size_t PUMP_BUDGET_BYTES = 1 << 20;
// Per pump; the decoder's messages are only ever thrown away.
constexpr std::size_t STDERR_BUDGET_BYTES = 65536;

float to_float(unsigned char lo, unsigned char hi) {
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    return static_cast<float>(value) * (1.0f / 32768.0f);  // exact: a power of two
}
}  // namespace

std::optional<AnalysisDecoder> AnalysisDecoder::start(const std::string& path, double from_seconds) {
    // The analysis only feeds the visuals: under load the sound and the frames go first.
    std::optional<ChildProcess> child =
        ChildProcess::spawn(analysis_decoder_arguments(path, from_seconds), ChildPriority::background);
    if (!child) return std::nullopt;
    const double first = from_seconds > 0 ? std::round(from_seconds * SAMPLE_RATE) : 0.0;
    return AnalysisDecoder(std::move(*child), static_cast<std::size_t>(std::min(first, 1e15)));
}

AnalysisDecoder::AnalysisDecoder(ChildProcess child, std::size_t first_sample)
    : child_(std::move(child)),
      out_(child_.take_stdout()),
      staging_(std::make_unique<unsigned char[]>(STAGING_BYTES)),
      first_sample_(first_sample) {}

void AnalysisDecoder::pump(std::optional<SampleBuffer>& samples, std::size_t playhead) {
    if (finished()) return;
    const std::size_t keep_from = playhead > WINDOW_HISTORY ? playhead - WINDOW_HISTORY : 0;
    if (samples && delivering_) samples->drop_before(keep_from);
    const std::size_t wanted = playhead + FFT_SIZE + WINDOW_LOOK_AHEAD;
    // While the window holds enough, the decoder is left alone, held by its
    // full pipe: a frame then costs it no system call at all.
    if (delivered(samples) >= wanted - WINDOW_LOOK_AHEAD / 2) return;

    // Asked before reading: whatever an exited decoder wrote is in the pipe by now.
    const bool exited = child_.exited();
    drain_stderr();
    if (exited) {
        // The decoder is done, even if a grandchild still holds the pipe open:
        // stop the group, keep what is already in the pipe, and end there.
        child_.end();
        read_into(samples, keep_from, SIZE_MAX, PIPE_CAPACITY_BYTES);
        end();
    } else {
        read_into(samples, keep_from, wanted, PUMP_BUDGET_BYTES);
    }
}

void AnalysisDecoder::read_into(std::optional<SampleBuffer>& samples, std::size_t keep_from, std::size_t want_end,
                              std::size_t budget) {
    while (!finished() && budget > 0) {
        const std::size_t done = delivered(samples);
        if (done >= want_end) return;
        const std::size_t missing = want_end - done;
        const std::size_t missing_bytes = missing > SIZE_MAX / 2 ? SIZE_MAX : missing * 2 - (has_carry_ ? 1 : 0);
        const std::size_t request = std::min({STAGING_BYTES, budget, missing_bytes});
        const ssize_t n = ::read(out_.get(), staging_.get(), request);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            if (!delivering_ && got + (has_carry_ ? 1 : 0) >= 2) {
                // The first sample: this decoder's output replaces what the window held.
                if (!samples) {
                    samples.emplace();
                    samples->reserve(WINDOW_RESERVE);
                }
                samples->restart_at(first_sample_);
                delivering_ = true;
            }
            if (delivering_) {
                feed(*samples, staging_.get(), got, keep_from);
            } else {
                carry_ = staging_[0];  // a lone first byte: no sample yet
                has_carry_ = true;
            }
            budget -= got;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            end();  // the end of the output, or a read that failed
        }
    }
}

void AnalysisDecoder::feed(SampleBuffer& samples, const unsigned char* bytes, std::size_t n, std::size_t keep_from) {
    if (has_carry_) {
        const float value = to_float(carry_, bytes[0]);
        if (samples.end_index() < keep_from)
            samples.skip(1);
        else
            *samples.extend(1) = value;
        has_carry_ = false;
        ++bytes;
        --n;
    }
    std::size_t count = n / 2;
    if (n % 2 != 0) {
        carry_ = bytes[n - 1];
        has_carry_ = true;
    }
    // Samples behind the window are counted, not converted.
    const std::size_t behind = samples.end_index() < keep_from ? std::min(count, keep_from - samples.end_index()) : 0;
    if (behind > 0) {
        samples.skip(behind);
        bytes += 2 * behind;
        count -= behind;
    }
    float* out = samples.extend(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = to_float(bytes[2 * i], bytes[2 * i + 1]);
}

void AnalysisDecoder::drain_stderr() {
    if (child_.stderr_fd() >= 0 && !drain_discarding(child_.stderr_fd(), STDERR_BUDGET_BYTES)) child_.close_stderr();
}

void AnalysisDecoder::end() {
    // An odd byte left over at the end is no sample and is dropped.
    has_carry_ = false;
    out_.reset();
    child_.end();
}
