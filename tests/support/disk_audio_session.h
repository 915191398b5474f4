#pragma once

// The real player on a pseudo-terminal with SDL's disk audio driver: what it
// mixes lands in a file in real time, so the sound can be measured next to
// the frames it draws.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/audio_files.h"
#include "support/processes.h"
#include "support/pty_session.h"
#include "support/run_quiet.h"
#include "support/session_helpers.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"
#include "system/child_process.h"

// What the disk driver records: signed 16-bit stereo at 44100 Hz.
inline constexpr double OUTPUT_BYTES_PER_SECOND = 44100.0 * 2 * 2;

// A home with an (initially empty) music folder, a place for the recorded
// output and a folder for fake programs.
struct PlayerHome {
    TempDir root;
    std::string home = root / "home";
    std::string music = home + "/Musics";
    std::string bin = root / "bin";
    std::string output = root / "output.raw";

    // Without a music folder, for the cases where the player makes it.
    enum Music { with_music_folder, without_music_folder };
    explicit PlayerHome(Music m = with_music_folder) {
        std::filesystem::create_directories(m == with_music_folder ? music : home);
        std::filesystem::create_directories(bin);
    }
    std::string track(const std::string& name) const { return music + "/" + name; }

    // A short tone written outside the music folder and then renamed in, so
    // that a scan never sees it half written.
    void drop_tone(const std::string& name) const {
        const std::string staging = root / "staging.wav";
        write_tone_wav(staging, 440, 2, 0.3);
        std::filesystem::rename(staging, track(name));
    }
};

inline std::map<std::string, std::string> disk_audio_env(const PlayerHome& h) {
    auto env = player_env(h.home);
    env["SDL_AUDIODRIVER"] = "disk";
    env["SDL_DISKAUDIOFILE"] = h.output;
    return env;
}

// Writes an executable script.
inline void write_script(const std::string& path, const std::string& body) {
    {
        std::ofstream f(path);
        f << body;
    }
    ::chmod(path.c_str(), 0755);
}

// ---- Frames -------------------------------------------------------------

inline std::string without_sgr(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
            if (j < s.size() && s[j] == 'm') {
                i = j;
                continue;
            }
        }
        if (s[i] == '\r') continue;
        out += s[i];
    }
    return out;
}

// The newest frame that has been written out in full, with its colour
// sequences removed; empty when there is none yet.
inline std::string last_complete_frame(const std::string& raw) {
    static const std::string home = "\x1b[H";
    static const std::string bottom = "╯";
    std::size_t end = raw.size();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::size_t start = raw.rfind(home, end == 0 ? 0 : end - 1);
        if (start == std::string::npos) return {};
        const std::string_view frame(raw.data() + start + home.size(), end - start - home.size());
        if (frame.find(bottom) != std::string_view::npos) return without_sgr(frame);
        end = start;
        if (end == 0) return {};
    }
    return {};
}

// One entry per code point: the visible columns of a line without colours.
inline std::vector<std::string> visible_cells(const std::string& plain_line) {
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < plain_line.size();) {
        const auto c = static_cast<unsigned char>(plain_line[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        cells.push_back(plain_line.substr(i, len));
        i += len;
    }
    return cells;
}

inline bool has(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// The playlist number that carries the marker, or 0.
inline int marked_track_number(const std::string& plain_frame) {
    static const std::regex marker("▶ (\\d+) ");
    std::smatch m;
    return std::regex_search(plain_frame, m, marker) ? std::stoi(m[1]) : 0;
}

inline std::string now_playing_title(const std::string& plain_frame) {
    static const std::regex row("Track  : (\\S*)");
    std::smatch m;
    return std::regex_search(plain_frame, m, row) ? std::string(m[1]) : std::string();
}

inline int shown_volume(const std::string& plain_frame) {
    static const std::regex row("Volume : [█░]+ (\\d+)%");
    std::smatch m;
    return std::regex_search(plain_frame, m, row) ? std::stoi(m[1]) : -1;
}

// Reads the terminal until the newest complete frame satisfies `pred`.
inline bool wait_frame(PtySession& s, const std::function<bool(const std::string&)>& pred, double timeout_s) {
    return s.read_until(
        [&](const std::string& raw) {
            const std::string f = last_complete_frame(raw);
            return !f.empty() && pred(f);
        },
        timeout_s);
}

inline auto shows(std::string_view text) {
    return [text](const std::string& f) { return has(f, text); };
}

// ---- Recorded output ----------------------------------------------------

inline std::size_t output_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

inline std::size_t seconds_of_output(double s) { return static_cast<std::size_t>(s * OUTPUT_BYTES_PER_SECOND); }

// RMS, as a fraction of full scale, of the recorded bytes [begin, end).
inline double output_rms(const std::string& path, std::size_t begin_byte, std::size_t end_byte) {
    const auto samples = read_s16(path);
    return rms_of(samples, begin_byte / 4 * 2, end_byte / 4 * 2);
}

// Seconds of the recording, in blocks of about 23 ms, that carry sound.
inline double sounding_seconds(const std::string& path, double threshold = 0.02) {
    const auto samples = read_s16(path);
    constexpr std::size_t block = 2048;  // 1024 stereo frames
    std::size_t loud = 0;
    for (std::size_t b = 0; b + block <= samples.size(); b += block)
        if (rms_of(samples, b, b + block) > threshold) ++loud;
    return static_cast<double>(loud * block) / (2 * 44100.0);
}

// The longest run of silence, in seconds, between the first and the last
// sound of the recording, in blocks of about 23 ms.
inline double longest_silence_between_sounds(const std::string& path) {
    const auto samples = read_s16(path);
    constexpr std::size_t block = 2048;  // 1024 stereo frames
    std::size_t run = 0, longest = 0;
    bool heard = false;
    for (std::size_t b = 0; b + block <= samples.size(); b += block) {
        if (rms_of(samples, b, b + block) > 0.02) {
            if (heard) longest = std::max(longest, run);
            heard = true;
            run = 0;
        } else {
            ++run;
        }
    }
    return static_cast<double>(longest * block) / (2 * 44100.0);
}

// The device mixes one 2048-frame buffer (46 ms) ahead of what it writes, and
// a key waits up to one frame (33 ms) before the loop reads it; audio recorded
// later than this after a key was sent reflects that key.
inline const std::size_t KEY_MARGIN = seconds_of_output(0.2);

// Quiet enough to be nothing but rounding, loud enough to miss no tone.
inline constexpr double SILENCE_RMS = 0.002;

// The mixer scales each sample by the volume on a scale of 128 with integer
// truncation (under one step in 32768, 0.02 % of the level here) and a 0.3 s
// window holds over 130 periods of the tone, so the cut-off partial period
// moves the RMS by under 0.1 %. 2 % covers both with room, yet neighbouring
// 5 % volume steps differ by at least 4.9 %.
inline constexpr double LEVEL_TOLERANCE = 0.02;

inline bool near_level(double rms, double expected) { return std::abs(rms - expected) <= LEVEL_TOLERANCE * expected; }

// RMS of a sine of peak `amplitude` after the mixer's music volume, which is
// the volume fraction on a scale of 128.
inline double expected_rms(double amplitude, int volume_percent) {
    return amplitude / std::sqrt(2.0) * static_cast<double>(std::lround(volume_percent / 100.0 * 128)) / 128.0;
}

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

inline std::size_t count_lines(const std::string& path) {
    std::ifstream f(path);
    std::size_t n = 0;
    std::string line;
    while (std::getline(f, line)) ++n;
    return n;
}

// ---- Timing ---------------------------------------------------------------

// Reads the terminal in steps of a few milliseconds, noting when each frame
// began to arrive and when the disk driver's output file grew: the gaps
// between frames show a frozen screen, the gaps between writes a device
// that stopped being fed (silence is still written; a blocked device is not).
class Timeline {
public:
    Timeline(PtySession& s, std::string output_path)
        : s_(s), output_(std::move(output_path)), start_(SteadyClock::now()), scanned_(s.raw_output().size()),
          output_bytes_(output_size(output_)) {}

    double now() const { return seconds_since(start_); }

    // Reads until the newest complete frame satisfies `pred`; the time it did, or -1.
    double run_until(const std::function<bool(const std::string&)>& pred, double timeout_s) {
        const double deadline = now() + timeout_s;
        while (now() < deadline) {
            step();
            const std::string f = last_complete_frame(s_.raw_output());
            if (!f.empty() && pred(f)) return now();
        }
        return -1;
    }
    void run_for(double seconds) {
        const double end = now() + seconds;
        while (now() < end) step();
    }

    std::vector<double> frame_times;  // seconds since the timeline began
    std::vector<double> write_times;

    static double longest_gap(const std::vector<double>& times, double from, double to) {
        double longest = 0;
        double previous = -1;
        for (double t : times) {
            if (t < from || t > to) continue;
            if (previous >= 0) longest = std::max(longest, t - previous);
            previous = t;
        }
        return longest;
    }
    std::size_t frames_between(double from, double to) const {
        return static_cast<std::size_t>(std::count_if(frame_times.begin(), frame_times.end(),
                                                      [&](double t) { return t >= from && t <= to; }));
    }

private:
    void step() {
        s_.read_for(0.002);
        const double t = now();
        const std::string& raw = s_.raw_output();
        for (std::size_t p = raw.find(HOME_CURSOR, scanned_); p != std::string::npos;
             p = raw.find(HOME_CURSOR, p + HOME_CURSOR.size())) {
            frame_times.push_back(t);
            scanned_ = p + HOME_CURSOR.size();
        }
        if (raw.size() > scanned_ + HOME_CURSOR.size()) scanned_ = raw.size() - HOME_CURSOR.size();
        const std::size_t bytes = output_size(output_);
        if (bytes != output_bytes_) {
            write_times.push_back(t);
            output_bytes_ = bytes;
        }
    }

    PtySession& s_;
    std::string output_;
    SteadyClock::time_point start_;
    std::size_t scanned_;
    std::size_t output_bytes_;
};
