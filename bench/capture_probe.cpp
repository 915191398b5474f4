// Runs the player's sample capture over one file and reports its cost, for
// bench/capture_vs_ffmpeg.sh:
//
//   orvane_capture_probe FILE
//   -> samples N seconds S added_bytes B bytes_per_sample_ratio R peak_reset yes|no
//
// added_bytes is the peak resident memory during the capture above the
// resident memory just before it; the ratio divides it by 4 bytes per sample.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "visuals/decoder.h"

namespace {

// A field of /proc/self/status such as "VmRSS", in bytes, or -1.
long long status_bytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
    return -1;
}

// Lets VmHWM start again from the current resident size, so the peak seen
// afterwards belongs to the capture alone.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    static std::atomic<bool> stop{false};

    const bool peak_reset = reset_peak();
    const long long rss_before = status_bytes("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    const auto samples = decode_track_samples(argv[1], stop);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long long peak_after = status_bytes("VmHWM");

    if (!samples) {
        std::fprintf(stderr, "orvane_capture_probe: the capture produced no samples\n");
        return 1;
    }
    const auto count = static_cast<long long>(samples->size());
    const long long added = peak_after - rss_before;
    std::printf("samples %lld seconds %.4f added_bytes %lld bytes_per_sample_ratio %.4f peak_reset %s\n", count, seconds,
                added, static_cast<double>(added) / (4.0 * static_cast<double>(count)), peak_reset ? "yes" : "no");
    return 0;
}
