#pragma once

// Every dashboard the player draws, with the moment it arrived and what it
// shows: the title, the badge, the timer, the progress bar and the FPS
// readout. Read in steps of a couple of milliseconds, so the moment is that
// of the frame's arrival to within a few milliseconds; a frame that waited
// while the test was busy elsewhere is marked as not timed.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/disk_audio_session.h"
#include "support/session_bus.h"
#include "support/sweep_audio.h"

struct SeenFrame {
    SteadyClock::time_point at;
    bool timed = true;  // read within a few milliseconds of its arrival
    std::string title;
    std::string badge;  // "[PLAYING]", "[PAUSED]" or "[MUTED]"
    int elapsed = -1;   // the timer's seconds
    int length = -1;    // the track's length in seconds, as shown
    int fill = -1;      // filled cells of the progress bar
    int fps = -1;
};

inline constexpr int SHOWN_PROGRESS_CELLS = 24;

// "MM:SS" at `at` in `text`, as seconds; -1 when it is not there.
inline int mm_ss_at(std::string_view text, std::size_t at) {
    if (at + 5 > text.size() || text[at + 2] != ':') return -1;
    for (const std::size_t i : {at, at + 1, at + 3, at + 4})
        if (text[i] < '0' || text[i] > '9') return -1;
    return ((text[at] - '0') * 10 + (text[at + 1] - '0')) * 60 + (text[at + 3] - '0') * 10 + (text[at + 4] - '0');
}

inline SeenFrame read_dashboard(std::string_view plain, SteadyClock::time_point at, bool timed) {
    SeenFrame f;
    f.at = at;
    f.timed = timed;
    if (const std::size_t t = plain.find("Track  : "); t != std::string_view::npos) {
        const std::size_t start = t + 9;
        std::size_t end = start;
        while (end < plain.size() && plain[end] != ' ' && plain[end] != '\n') ++end;
        f.title = std::string(plain.substr(start, end - start));
    }
    for (const char* badge : {"[PLAYING]", "[PAUSED]", "[MUTED]"})
        if (plain.find(badge) != std::string_view::npos) f.badge = badge;
    if (const std::size_t t = plain.find("Time   : "); t != std::string_view::npos) {
        f.elapsed = mm_ss_at(plain, t + 9);
        if (f.elapsed >= 0 && plain.substr(t + 14, 3) == " / ") f.length = mm_ss_at(plain, t + 17);
    }
    if (const std::size_t s = plain.find("Stream : ["); s != std::string_view::npos) {
        const std::size_t end = plain.find(']', s);
        f.fill = 0;
        for (std::size_t p = plain.find("█", s); p != std::string_view::npos && p < end; p = plain.find("█", p + 1))
            ++f.fill;
    }
    if (const std::size_t p = plain.find("FPS:"); p != std::string_view::npos) {
        int v = 0;
        std::size_t i = p + 4;
        for (; i < plain.size() && plain[i] >= '0' && plain[i] <= '9'; ++i) v = v * 10 + (plain[i] - '0');
        if (i > p + 4) f.fps = v;
    }
    return f;
}

class FrameWatch {
public:
    explicit FrameWatch(PtySession& s) : s_(s), scanned_(s.raw_output().size()), last_pump_(SteadyClock::now()) {}

    // Reads what the terminal holds, waiting up to `seconds` for it.
    void pump(double seconds = 0.002) {
        const auto before = SteadyClock::now();
        // Frames that arrived while nobody read the terminal got here late.
        const bool prompt = std::chrono::duration<double>(before - last_pump_).count() < 0.015;
        s_.read_for(seconds);
        const auto now = SteadyClock::now();
        last_pump_ = now;
        const std::string& raw = s_.raw_output();
        for (;;) {
            const std::size_t home = raw.find(HOME_CURSOR, scanned_);
            if (home == std::string::npos) break;
            const std::size_t next = raw.find(HOME_CURSOR, home + HOME_CURSOR.size());
            const std::size_t end = next == std::string::npos ? raw.size() : next;
            const std::string_view body(raw.data() + home + HOME_CURSOR.size(), end - home - HOME_CURSOR.size());
            if (body.find("╯") == std::string_view::npos) {
                if (next == std::string::npos) break;  // not all written yet
                // Cut short, as a terminal that flushes its output at Ctrl-Z does.
                scanned_ = next;
                continue;
            }
            // Several frames in one read: only the last can have arrived just now.
            frames_.push_back(read_dashboard(without_sgr(body), now, prompt && next == std::string::npos));
            scanned_ = end;
        }
    }
    void run_for(double seconds) {
        const auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
        while (SteadyClock::now() < end) pump();
    }
    // Reads until `done` holds; false when it did not in time.
    bool run_until(const std::function<bool()>& done, double timeout_s) {
        const auto end = SteadyClock::now() + std::chrono::duration<double>(timeout_s);
        while (!done()) {
            if (SteadyClock::now() > end) return false;
            pump();
        }
        return true;
    }
    // Reads until a frame drawn from now on satisfies `pred`.
    bool run_until_frame(const std::function<bool(const SeenFrame&)>& pred, double timeout_s) {
        const std::size_t from = frames_.size();
        return run_until(
            [&] {
                for (std::size_t i = from; i < frames_.size(); ++i)
                    if (pred(frames_[i])) return true;
                return false;
            },
            timeout_s);
    }

    const std::vector<SeenFrame>& frames() const { return frames_; }
    std::vector<SeenFrame> between(SteadyClock::time_point from, SteadyClock::time_point to) const {
        std::vector<SeenFrame> out;
        for (const SeenFrame& f : frames_)
            if (f.at >= from && f.at <= to) out.push_back(f);
        return out;
    }
    const SeenFrame* last() const { return frames_.empty() ? nullptr : &frames_.back(); }
    PtySession& session() { return s_; }

    // Runs a bus client to its end, reading the terminal meanwhile; its output, or nothing.
    std::optional<std::string> run_client(const PrivateSessionBus& bus, const std::vector<std::string>& client,
                                          double timeout_s = 5) {
        auto child = HelperProcess::spawn(on_bus(bus, client));
        if (!child) return std::nullopt;
        std::string out;
        const auto end = SteadyClock::now() + std::chrono::duration<double>(timeout_s);
        while (!child->exited()) {
            if (SteadyClock::now() > end) return std::nullopt;
            pump();
            drain_keeping(child->stdout_fd(), out, 1 << 16);
            drain_discarding(child->stderr_fd());
        }
        drain_keeping(child->stdout_fd(), out, 1 << 16);
        if (child->exit_code() != 0) return std::nullopt;
        return out;
    }

private:
    PtySession& s_;
    std::size_t scanned_;
    SteadyClock::time_point last_pump_;
    std::vector<SeenFrame> frames_;
};

// ---- Shown against heard -------------------------------------------------

// The MPRIS Position, with the moments just before the call was made and
// just after its answer.
struct PositionSample {
    SteadyClock::time_point asked;
    SteadyClock::time_point answered;
    double seconds = 0;
};

inline std::optional<PositionSample> ask_position(FrameWatch& watch, const PrivateSessionBus& bus) {
    PositionSample p;
    p.asked = SteadyClock::now();
    const auto out = watch.run_client(bus, {"busctl", "--user", "get-property", "org.mpris.MediaPlayer2.orvane",
                                            "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", "Position"});
    p.answered = SteadyClock::now();
    if (!out || out->rfind("x ", 0) != 0) return std::nullopt;
    p.seconds = std::stod(out->substr(2)) / 1e6;
    return p;
}

// How the frames of a stretch of play compare with what was heard as they arrived.
struct ShownAgainstHeard {
    std::size_t compared = 0;  // timed frames with sound to compare with
    std::size_t silent = 0;    // timed frames that arrived while nothing was heard
    std::vector<std::string> disagreements;
};

// A timer shows whole seconds, so a frame showing S agrees with a heard
// position h within `tolerance` when S - tolerance <= h < S + 1 + tolerance;
// over many frames, any offset beyond the tolerance shows. The progress bar
// alike, in cells of length / 24 seconds.
inline ShownAgainstHeard compare_shown_with_heard(const std::vector<SeenFrame>& frames, const Recording& heard,
                                                  double tolerance, bool with_progress) {
    ShownAgainstHeard r;
    for (const SeenFrame& f : frames) {
        if (!f.timed || f.elapsed < 0) continue;
        const auto h = heard.heard_at(f.at);
        if (!h) {
            ++r.silent;
            continue;
        }
        ++r.compared;
        char line[200];
        if (*h < f.elapsed - tolerance || *h >= f.elapsed + 1 + tolerance) {
            std::snprintf(line, sizeof line, "timer %d s while %.3f s was heard", f.elapsed, *h);
            r.disagreements.push_back(line);
        }
        if (with_progress && f.length > 0 && f.fill >= 0) {
            const double cell = f.length / static_cast<double>(SHOWN_PROGRESS_CELLS);
            if (*h < f.fill * cell - tolerance || (f.fill < SHOWN_PROGRESS_CELLS && *h >= (f.fill + 1) * cell + tolerance)) {
                std::snprintf(line, sizeof line, "progress %d/24 of %d s while %.3f s was heard", f.fill, f.length, *h);
                r.disagreements.push_back(line);
            }
        }
    }
    return r;
}

// A Position agrees with the sound when it lies within `tolerance` of what
// was heard between the call and its answer.
inline std::optional<std::string> position_disagreement(const PositionSample& p, const Recording& heard,
                                                        double tolerance) {
    const auto before = heard.heard_at(p.asked);
    const auto after = heard.heard_at(p.answered);
    char line[200];
    if (!before || !after) {
        std::snprintf(line, sizeof line, "Position %.3f s while nothing was heard", p.seconds);
        return line;
    }
    if (p.seconds < *before - tolerance || p.seconds > *after + tolerance) {
        std::snprintf(line, sizeof line, "Position %.3f s while %.3f..%.3f s was heard", p.seconds, *before, *after);
        return line;
    }
    return std::nullopt;
}

// The first few lines of a list, for a failure message.
inline std::string first_of(const std::vector<std::string>& lines, std::size_t n = 5) {
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < n; ++i) out += "\n  " + lines[i];
    if (lines.size() > n) out += "\n  ... " + std::to_string(lines.size() - n) + " more";
    return out;
}

// `seconds` of play: the timer, the progress bar and three Positions asked
// meanwhile all agree with what `heard` got, and no Position is negative. A
// Position asked in a moment of silence at the sink (a dropout the frames'
// count bounds) can't be judged, so another is asked in its place, up to
// three times.
inline void expect_shown_as_heard(FrameWatch& watch, const PrivateSessionBus& bus, const Recording& heard,
                                  double seconds, double tolerance) {
    const auto from = SteadyClock::now();
    std::vector<std::string> wrong;
    int judged = 0;
    for (int asked = 0; judged < 3 && asked < 6; ++asked) {
        watch.run_for(asked < 3 ? seconds / 3 : 0.1);
        const auto p = ask_position(watch, bus);
        const bool unheard = p && (!heard.heard_at(p->asked) || !heard.heard_at(p->answered));
        if (unheard && asked < 5) continue;
        ++judged;
        if (!p)
            wrong.push_back("Position could not be read");
        else if (p->seconds < 0)
            wrong.push_back("Position " + std::to_string(p->seconds) + " s, below zero");
        else if (auto why = position_disagreement(*p, heard, tolerance))
            wrong.push_back(*why);
    }
    if (judged < 3) wrong.push_back("only " + std::to_string(judged) + " Positions asked while the sound was heard");
    const auto shown = compare_shown_with_heard(watch.between(from, SteadyClock::now()), heard, tolerance, true);
    wrong.insert(wrong.end(), shown.disagreements.begin(), shown.disagreements.end());
    EXPECT_GE(shown.compared, static_cast<std::size_t>(seconds * 15)) << "too few frames compared with the sound";
    EXPECT_LE(shown.silent, shown.compared / 10) << "frames while nothing was heard, during play";
    EXPECT_TRUE(wrong.empty()) << "shown against heard (within " << tolerance << " s):" << first_of(wrong);
}
