#include "playback/fallback_stream.h"

#include <SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace {
// ffmpeg's report before the first PCM is a few kilobytes; a file with huge
// tags can't make us hold more than this.
constexpr std::size_t MAX_REPORT_BYTES = 64 * 1024;

// Mixed per step; the device's own buffer (2048 frames) is 8 KiB.
constexpr std::size_t MIX_STEP_BYTES = 16 * 1024;

bool parse_int(std::string_view s, int& value) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
}
}  // namespace

std::optional<double> parse_reported_duration(std::string_view report) {
    constexpr std::string_view key = "Duration: ";
    const std::size_t at = report.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    // HH:MM:SS.fraction, then a comma
    std::string_view rest = report.substr(at + key.size());
    const std::size_t end = rest.find_first_of(", \n\r");
    rest = rest.substr(0, end);
    const std::size_t c1 = rest.find(':');
    const std::size_t c2 = c1 == std::string_view::npos ? c1 : rest.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return std::nullopt;
    int hours = 0;
    int minutes = 0;
    if (!parse_int(rest.substr(0, c1), hours) || !parse_int(rest.substr(c1 + 1, c2 - c1 - 1), minutes))
        return std::nullopt;
    const std::string_view secs = rest.substr(c2 + 1);
    const std::size_t dot = secs.find('.');
    int whole = 0;
    if (!parse_int(secs.substr(0, dot), whole)) return std::nullopt;
    double fraction = 0.0;
    if (dot != std::string_view::npos) {
        const std::string_view digits = secs.substr(dot + 1);
        double scale = 0.1;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            fraction += (c - '0') * scale;
            scale /= 10;
        }
    }
    if (hours < 0 || minutes < 0 || minutes > 59 || whole < 0 || whole > 59) return std::nullopt;
    return hours * 3600.0 + minutes * 60.0 + whole + fraction;
}

FallbackStream::FallbackStream(Started, ChildProcess decoder, const PcmFormat& format,
                             std::chrono::steady_clock::time_point deadline, double from_seconds)
    : decoder_(std::move(decoder)),
      deadline_(deadline),
      pending_(MIX_STEP_BYTES),
      frame_bytes_(static_cast<std::size_t>(std::max(1, format.channels)) * 2),
      frequency_(std::max(1, format.frequency)),
      from_seconds_(std::max(0.0, from_seconds)) {
    report_.reserve(MAX_REPORT_BYTES);
}

std::unique_ptr<FallbackStream> FallbackStream::start(const std::string& path, const PcmFormat& format,
                                                    std::chrono::milliseconds first_pcm_timeout, double from_seconds) {
    auto child = ChildProcess::spawn(fallback_arguments(path, format, from_seconds));
    if (!child) return nullptr;
    // A wide pipe means a decoder scheduled late never starves the device.
    child->widen_stdout();
    return std::make_unique<FallbackStream>(Started{}, std::move(*child), format,
                                           std::chrono::steady_clock::now() + first_pcm_timeout, from_seconds);
}

LoadState FallbackStream::poll_start() {
    if (start_ != LoadState::starting) return start_;
    // Reading the report as it comes keeps ffmpeg from blocking on it.
    if (stderr_open_) stderr_open_ = drain_keeping(decoder_.stderr_fd(), report_, MAX_REPORT_BYTES);
    // Read before got_pcm_: the audio thread notes any PCM before it notes the end.
    const bool ended = finished_.load();
    pollfd out{decoder_.stdout_fd(), POLLIN, 0};
    if (::poll(&out, 1, 0) < 0) out.revents = 0;
    if (got_pcm_ || (out.revents & POLLIN)) {
        // ffmpeg reports the input before it writes any PCM, so the length is there.
        if (stderr_open_) stderr_open_ = drain_keeping(decoder_.stderr_fd(), report_, MAX_REPORT_BYTES);
        duration_ = parse_reported_duration(report_);
        report_ = std::string();
        report_read_.store(true, std::memory_order_release);
        start_ = LoadState::sounding;
    } else if (ended) {
        start_ = LoadState::failed;
    } else if (out.revents & (POLLHUP | POLLERR)) {
        // The audio thread may have just read the last PCM without having
        // said so yet; a second look a frame later settles it.
        if (hang_up_seen_) start_ = LoadState::failed;
        hang_up_seen_ = true;
    } else if (std::chrono::steady_clock::now() > deadline_) {
        start_ = LoadState::failed;
    }
    return start_;
}

void FallbackStream::mix_callback(void* self, std::uint8_t* stream, int len) {
    static_cast<FallbackStream*>(self)->mix(stream, len);
}

void FallbackStream::mix(std::uint8_t* stream, int len) {
    // Later warnings from a damaged file must never fill the pipe and stall ffmpeg.
    if (report_read_.load(std::memory_order_acquire) && stderr_open_ && !drain_discarding(decoder_.stderr_fd()))
        stderr_open_ = false;
    if (!begun_ || paused_ || finished_ || len <= 0) return;
    const int volume = volume_;
    const int fd = decoder_.stdout_fd();
    const std::size_t step = MIX_STEP_BYTES - MIX_STEP_BYTES % frame_bytes_;

    std::size_t done = 0;
    const auto total = static_cast<std::size_t>(len);
    while (done < total) {
        const std::size_t want = std::min(step, total - done);
        bool ended = false;
        bool dry = false;
        while (pending_bytes_ < want) {
            const ssize_t n = ::read(fd, pending_.data() + pending_bytes_, want - pending_bytes_);
            if (n > 0) {
                pending_bytes_ += static_cast<std::size_t>(n);
                if (!got_pcm_.load(std::memory_order_relaxed)) got_pcm_.store(true);
            } else if (n == 0) {
                ended = true;
                break;
            } else if (errno != EINTR) {
                // Nothing waiting is an underrun and stays silent; any other
                // error is as final as the end of the pipe.
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    dry = true;
                else
                    ended = true;
                break;
            }
        }
        const std::size_t whole = pending_bytes_ - pending_bytes_ % frame_bytes_;
        if (whole > 0 && volume > 0)
            SDL_MixAudioFormat(stream + done, pending_.data(), AUDIO_S16SYS, static_cast<Uint32>(whole), volume);
        frames_mixed_.fetch_add(whole / frame_bytes_, std::memory_order_relaxed);
        std::memmove(pending_.data(), pending_.data() + whole, pending_bytes_ - whole);
        pending_bytes_ -= whole;
        if (ended) {
            finished_ = true;
            return;
        }
        if (dry) return;
        done += whole;
    }
}
