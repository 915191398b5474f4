// Runs the player's audio layer over one file SDL2_mixer refuses, so it is
// streamed through ffmpeg, and reports what that costs, for
// bench/stream_fallback.sh:
//
//   orvane_stream_probe FILE SECONDS
//   -> load_ms L ready_ms R first_sound_ms F added_bytes A decoder_rss_bytes D decoder_dirty_bytes P length_s S
//
// Run it with SDL_AUDIODRIVER=disk and SDL_DISKAUDIOFILE=OUT. load_ms is how
// long load() took (it starts ffmpeg and returns), ready_ms the time from
// the load until poll(), asked every millisecond, found the first PCM;
// first_sound_ms the time from play() until the first non-silent sample reaches OUT;
// added_bytes the peak resident memory over SECONDS of playing above the
// resident memory just before the load; decoder_rss_bytes the decoder
// process's resident memory at the end, decoder_dirty_bytes the part of it
// that it has written itself rather than mapped from its libraries.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_memory.h"
#include "playback/sdl_audio.h"

namespace {

// True once the output holds a sample louder than rounding, past `offset`.
bool sounds_after(const std::string& path, std::size_t& offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> buf(1 << 16);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount()) & ~std::size_t{1};
        for (std::size_t i = 0; i < n; i += 2) {
            const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(buf[i]) |
                                                     (static_cast<std::uint8_t>(buf[i + 1]) << 8));
            if (v > 64 || v < -64) return true;
        }
        offset += n;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const char* out = std::getenv("SDL_DISKAUDIOFILE");
    if (argc != 3 || out == nullptr) {
        std::fprintf(stderr, "usage: SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=OUT %s FILE SECONDS\n", argv[0]);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const double seconds = std::atof(argv[2]);
    SdlAudioLayer audio;
    try {
        audio.open(PcmFormat{});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the device settles
        bench::reset_peak();
        const long long rss_before = bench::status_bytes("VmRSS", "/proc/self/status");

        const auto load_start = Clock::now();
        audio.load(argv[1]);
        const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();
        const pid_t decoder_pid = bench::child_running("ffmpeg");
        if (decoder_pid < 0) {
            std::fprintf(stderr, "orvane_stream_probe: SDL2_mixer took the file itself; nothing is streamed\n");
            return 1;
        }
        LoadState state = LoadState::starting;
        while ((state = audio.poll()) == LoadState::starting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();
        if (state != LoadState::sounding) {
            std::fprintf(stderr, "orvane_stream_probe: ffmpeg produced no sound\n");
            return 1;
        }
        audio.set_volume(0.7);
        struct stat st {};
        std::size_t offset = ::stat(out, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
        const auto play_start = Clock::now();
        audio.play();
        double first_ms = -1;
        while (Clock::now() - play_start < std::chrono::duration<double>(seconds)) {
            if (first_ms < 0 && sounds_after(out, offset))
                first_ms = std::chrono::duration<double, std::milli>(Clock::now() - play_start).count();
            audio.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(first_ms < 0 ? 1 : 50));
        }
        const long long added = bench::status_bytes("VmHWM", "/proc/self/status") - rss_before;
        const std::string decoder = "/proc/" + std::to_string(decoder_pid);
        const long long decoder_rss = bench::status_bytes("VmRSS", decoder + "/status");
        // What the decoder has written of its own (heap, buffers, relocations);
        // its clean pages are library code it may drop and read back.
        const long long decoder_private = bench::status_bytes("Private_Dirty", decoder + "/smaps_rollup");
        const auto length = audio.duration();
        audio.halt();
        audio.close();
        std::printf(
            "load_ms %.1f ready_ms %.1f first_sound_ms %.1f added_bytes %lld decoder_rss_bytes %lld "
            "decoder_dirty_bytes %lld length_s %.2f\n",
            load_ms, ready_ms, first_ms, added, decoder_rss, decoder_private, length ? *length : -1.0);
    } catch (const AudioError& e) {
        std::fprintf(stderr, "orvane_stream_probe: %s\n", e.what());
        return 1;
    }
    return 0;
}
