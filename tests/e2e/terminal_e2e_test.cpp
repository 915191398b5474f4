// The terminal as a user leaves it: signals from outside, a hang-up, a reader
// that goes away, Ctrl-Z and fg, a start in the background of a real shell,
// and windows too small for the dashboard or resized while it runs.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/disk_audio_session.h"

namespace {

using SteadyClock = std::chrono::steady_clock;


// The cursor was shown after it was last hidden.
bool cursor_shown(const std::string& raw) {
    // Searching from the end makes only the last show and the last hide count. A hide at 10 and a
    // show at 500 give true; another hide at 900 makes it false.
    const std::size_t shown = raw.rfind(SHOW_CURSOR);
    const std::size_t hidden = raw.rfind(HIDE_CURSOR);
    // Output that never hid the cursor counts as shown. The test for a missing show has to come
    // before the comparison: npos is the largest value and would otherwise beat any hide.
    return hidden == std::string::npos || (shown != std::string::npos && shown > hidden);
}

// Both flags must be off. With ICANON set keys wait for Enter, with ECHO set they are printed over
// the frame, and either one alone makes this false.
bool in_cbreak(const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == 0; }

// Processes in the process table that are `pid` or in its process group:
// the decoder and whatever it started.
int decoder_processes(pid_t pid) {
    // An unreadable process table gives -1 and not 0, so it can't pass for "no decoder left".
    int n = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    while (const dirent* e = ::readdir(proc)) {
        // /proc also holds entries such as "meminfo"; the ones that start with a digit are pids.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // A process may end between the directory read and this open, so a missing stat line is
        // skipped and not treated as an error.
        if (!std::getline(f, line)) continue;
        // The command name stands in parentheses and may hold spaces or a ')' of its own, so the
        // fields are counted from the last one. "42 (a) b) S 7 40" leaves "S 7 40": state S,
        // parent 7, group 40.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long ppid = 0;
        long group = 0;
        // The group finds children that remain after their leader has gone, and the pid finds a
        // decoder that leads no group. The state isn't looked at, so an ended process that nobody
        // has reaped still counts.
        if (rest >> state >> ppid >> group && (group == pid || std::atol(e->d_name) == pid)) ++n;
    }
    ::closedir(proc);
    return n;
}

// Whole seconds on the now-playing timer, or -1.
int shown_elapsed(const std::string& plain_frame) {
    // The slash ties the match to the elapsed time and not the total. "Time   : 01:05 / 03:00"
    // gives 1 * 60 + 5 = 65.
    static const std::regex row("Time   : (\\d+):(\\d\\d) /");
    std::smatch m;
    return std::regex_search(plain_frame, m, row) ? std::stoi(m[1]) * 60 + std::stoi(m[2]) : -1;
}

// A paused dashboard on a long tone, ready for a signal.
std::unique_ptr<PtySession> playing_player(const PlayerHome& h, PtyOptions o = {}) {
    // Twenty seconds outlast the waits in these tests, so the track doesn't end by itself in the
    // middle of one.
    write_tone_wav(h.track("tone.wav"), 440, 20, 0.3);
    auto s = start_player(disk_audio_env(h), o);
    // Space is a toggle, so it is sent only once a paused frame has been seen. A timeout here or
    // below returns null, and callers must check for that before they use the session.
    if (!wait_frame(*s, shows("[PAUSED]"), 10)) return nullptr;
    s->send(" ");
    if (!wait_frame(*s, shows("[PLAYING]"), 3)) return nullptr;
    return s;
}

void expect_clean_end(PtySession& s, int status) {
    // A fatal assertion leaves only this helper, and the calling test carries on after it. It
    // comes first because -1 is no wait status that the macros below could take apart.
    ASSERT_NE(status, -1) << "still running";
    // A player that the signal simply killed fails WIFEXITED, so dying by the default action is
    // not accepted as a shutdown.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const std::string text = s.screen_text();
    EXPECT_TRUE(ends_with(text, CLOSING)) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    EXPECT_TRUE(cursor_shown(s.raw_output()));
    EXPECT_TRUE(same_attrs(s.initial_attrs(), s.current_attrs()));
}

// ---------------------------------------------------------------- signals

struct SignalCase {
    const char* name;
    int sig;
};

// GoogleTest finds this through the argument's namespace and prints the case name in failure
// messages, where it would otherwise dump the struct's bytes.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class TerminalSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(TerminalSignal, WhilePlayingEndsWithTheFullShutdown) {
    PlayerHome h;
    auto s = playing_player(h);
    ASSERT_TRUE(s);
    // Without this, the later check that the settings were restored would also pass for a player
    // that never changed them.
    EXPECT_FALSE(same_attrs(s->initial_attrs(), s->current_attrs())) << "cbreak mode was not set while running";
    const auto sent = SteadyClock::now();
    ::kill(s->pid(), GetParam().sig);
    // The wait is longer than the 2 seconds allowed, so a slow exit is reported as slow and not as
    // still running.
    const int status = s->wait_exit(5);
    EXPECT_LT(seconds_since(sent), 2.0);
    expect_clean_end(*s, status);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignal,
                         ::testing::Values(SignalCase{"Term", SIGTERM}, SignalCase{"Hup", SIGHUP}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(TerminalSignals, TermDuringADecodeLeavesNoDecoder) {
    PlayerHome h;
    // The script writes its own pid here and then calls exec, which keeps the pid, so the number
    // names the sleep itself. Ignored signals stay ignored across exec as well.
    const std::string pid_file = h.root / "decoder.pid";
    // The slow decode ignores SIGTERM itself, so only the player can end it.
    write_script(h.bin + "/ffmpeg", "#!/bin/sh\ntrap '' TERM INT\ncase \"$3\" in *slow*) echo $$ > '" + pid_file +
                                        "'; exec /bin/sleep 30;; esac\nexec /usr/bin/head -c 88200 /dev/zero\n");
    write_tone_wav(h.track("a_quick.wav"), 440, 2, 0.3);
    write_tone_wav(h.track("b_slow.wav"), 440, 2, 0.3);
    auto env = disk_audio_env(h);
    // The test's own folder comes first, so a lookup of ffmpeg finds the script before an
    // installed one.
    env["PATH"] = h.bin + ":/usr/bin:/bin";
    auto s = start_player(env);
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "a_quick"; }, 10));

    s->send("n");
    pid_t decoder = -1;
    // The wait ends only with a positive pid. That matters for the kill below, where 0 or -1 would
    // address a whole group or every process within reach.
    ASSERT_TRUE(wait_for(*s, [&] { return (decoder = read_pid_file(pid_file)) > 0; }, 3)) << "no decode after 'n'";
    // This proves that the count sees the running decoder; otherwise the zero expected later would
    // mean nothing.
    ASSERT_GE(decoder_processes(decoder), 1);
    const auto sent = SteadyClock::now();
    ::kill(s->pid(), SIGTERM);
    const int status = s->wait_exit(5);
    const double took = seconds_since(sent);
    // Counted before the clean-up kill, which would hide a decoder left behind. The expectations
    // come after that kill, so a failing run doesn't leave the sleep going.
    const int left = decoder_processes(decoder);
    if (!process_gone(decoder)) ::kill(decoder, SIGKILL);

    EXPECT_LT(took, 2.0);
    expect_clean_end(*s, status);
    EXPECT_EQ(left, 0) << "the decoder outlived the player";
}

TEST(TerminalSignals, HangUpEndsQuicklyWithoutSpinning) {
    PlayerHome h;
    auto s = playing_player(h);
    ASSERT_TRUE(s);
    const pid_t pid = s->pid();
    const auto sent = SteadyClock::now();
    s->hang_up();
    const int status = s->wait_exit(5);
    ASSERT_NE(status, -1) << "still running after the terminal went away";
    EXPECT_LT(seconds_since(sent), 2.0);
    // The status is checked here and not through expect_clean_end, which also needs the terminal's
    // closing text and settings.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(process_gone(pid));
}

TEST(TerminalSignals, ReaderThatGoesAwayEndsTheRunWithStatusOneAndOneLine) {
    PlayerHome h;
    write_tone_wav(h.track("tone.wav"), 440, 20, 0.3);
    PtyOptions o;
    o.stdout_pipe = true;
    o.capture_stderr = true;
    auto s = start_player(disk_audio_env(h), o);
    // A thousand bytes show that drawing is under way, so the pipe closes on a running player and
    // not during its start.
    ASSERT_TRUE(wait_for(*s, [&] { return s->stdout_text().size() >= 1000; }, 10)) << "no frames on the pipe";
    EXPECT_FALSE(same_attrs(s->initial_attrs(), s->current_attrs())) << "cbreak mode was not set while running";
    s->close_stdout_pipe();
    const int status = s->wait_exit(5);
    ASSERT_NE(status, -1) << "still running with its reader gone";
    // Writing to a pipe without a reader raises SIGPIPE, which kills by default. A normal exit
    // with status 1 shows that the player met the failure itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    const std::string err = s->stderr_text();
    EXPECT_EQ(count_of(err, "\n"), 1u) << err;
    // A reverse search limited to position 0 is a test for "starts with".
    EXPECT_EQ(err.rfind("orvane: standard output", 0), 0u) << err;
    EXPECT_TRUE(same_attrs(s->initial_attrs(), s->current_attrs()));
    // The terminal itself only got the message: its cursor was never hidden.
    EXPECT_FALSE(has(s->raw_output(), HIDE_CURSOR));
}

// ---------------------------------------------------------------- stop and continue

struct StopCase {
    const char* name;
    bool from_keyboard;  // Ctrl-Z; otherwise SIGSTOP from outside, which can't be caught
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class TerminalStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(TerminalStop, ContinuingTakesTheTerminalBackAndTheStopIsNoPlayingTime) {
    PlayerHome h;
    PtyOptions o;
    o.job_control = true;
    auto s = playing_player(h, o);
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return shown_elapsed(f) >= 1; }, 5));
    // Reads what is still on its way, so that the time taken next comes from a recent frame.
    s->read_for(0.1);
    const int before = shown_elapsed(last_complete_frame(s->raw_output()));

    if (GetParam().from_keyboard)
        s->send("\x1a");
    else
        ::kill(s->pid(), SIGSTOP);
    ASSERT_TRUE(wait_for(*s, [&] { return process_state(s->pid()) == 'T'; }, 5)) << "not stopped";
    s->read_for(0.2);
    // Only Ctrl-Z gives the player a chance to put the terminal back before it stops. SIGSTOP
    // halts it wherever it is, so nothing is asked of the terminal in that case.
    if (GetParam().from_keyboard) {
        EXPECT_TRUE(same_attrs(s->initial_attrs(), s->current_attrs())) << "stopped with the terminal in cbreak";
        EXPECT_TRUE(ends_with(s->raw_output(), SHOW_CURSOR + "\x1b[0m")) << "stopped with the cursor hidden";
    }
    s->read_for(3.0);  // long enough for a clock that kept running to show it
    // The start-up clear is already in the output, so the search for a new one has to begin after
    // everything received so far.
    const std::size_t mark = s->raw_output().size();
    ::kill(s->pid(), SIGCONT);

    // A stop from outside may cut a frame's write short; its rest comes first.
    auto redrawn = [&](const std::string& raw) {
        // The frame is looked for only from the clear onwards, so one drawn before the stop can't
        // satisfy the wait.
        const std::size_t clear = raw.find(CLEAR_AND_HIDE, mark);
        return clear != std::string::npos && !last_complete_frame(raw.substr(clear)).empty();
    };
    ASSERT_TRUE(s->read_until(redrawn, 5)) << "no cleared screen and frame after continuing";
    const std::size_t clear = s->raw_output().find(CLEAR_AND_HIDE, mark);
    const std::string after_raw = s->raw_output().substr(clear);
    // A stop that lands between the last look for a continue and the write
    // lets that one frame out first; nothing after it may come before the clear.
    EXPECT_LE(count_of(s->raw_output().substr(mark, clear - mark), HOME_CURSOR), 1u)
        << "frames were drawn before the clear";
    EXPECT_TRUE(in_cbreak(s->current_attrs())) << "keys would wait for Enter and echo";
    const int after = shown_elapsed(last_complete_frame(after_raw));
    EXPECT_GE(after, before);
    // One second of slack covers a tick around the stop. With 2 before, 2 or 3 passes; a clock
    // that ran through the 3.2 seconds of reading would show at least 5.
    EXPECT_LE(after, before + 1) << "the timer jumped across the stop";

    s->send("q");
    expect_clean_end(*s, s->wait_exit(5));
}

INSTANTIATE_TEST_SUITE_P(Stops, TerminalStop,
                         ::testing::Values(StopCase{"CtrlZ", true}, StopCase{"OutsideSigstop", false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---------------------------------------------------------------- started in the background

// An interactive bash on the terminal, with job control and without line
// editing, so the shell itself leaves the terminal's settings alone.
std::unique_ptr<PtySession> interactive_bash(const PlayerHome& h) {
    PtyOptions o;
    o.env = player_env(h.home);
    o.env["SDL_AUDIODRIVER"] = "dummy";
    // prompt_after looks for this exact text, and --norc and --noprofile keep start-up files from
    // replacing it.
    o.env["PS1"] = "PROMPT> ";
    o.env["HISTFILE"] = "/dev/null";
    o.args = {"--norc", "--noprofile", "--noediting", "-i"};
    o.cols = 130;
    o.rows = 30;
    return std::make_unique<PtySession>("/bin/bash", o);
}

// However a test ends, the job it started does not outlive it.
struct JobReaper {
    pid_t pid;
    ~JobReaper() {
        // SIGKILL ends a stopped process too, whereas SIGTERM would stay pending until the job was
        // continued.
        if (!process_gone(pid)) ::kill(pid, SIGKILL);
    }
};

bool prompt_after(PtySession& s, std::size_t mark, double timeout_s) {
    return s.read_until([&](const std::string& raw) { return raw.find("PROMPT> ", mark) != std::string::npos; },
                        timeout_s);
}

TEST(TerminalBackground, AJobWaitsStoppedUntilFgThenTakesTheTerminalAndGivesItBack) {
    PlayerHome h;
    write_tone_wav(h.track("tone.wav"), 440, 20, 0.3);
    auto s = interactive_bash(h);
    ASSERT_TRUE(prompt_after(*s, 0, 5)) << s->raw_output();
    // The baseline is what the shell has set at its prompt, since that is what the job must leave
    // alone and later give back.
    const termios shell_attrs = s->current_attrs();

    std::size_t mark = s->raw_output().size();
    s->send(std::string(ORVANE_BINARY) + " &\n");
    // Bash announces a background job as "[1] 12345"; the group captures the pid.
    static const std::regex started("\\[1\\] (\\d+)");
    std::smatch m;
    std::string since;
    // The match holds iterators into the string it searched, so the text is kept in `since`, which
    // lives as long as `m`. A temporary would leave m[1] dangling.
    ASSERT_TRUE(s->read_until([&](const std::string& raw) { return std::regex_search(since = raw.substr(mark), m, started); }, 5))
        << s->raw_output();
    const pid_t job = static_cast<pid_t>(std::stol(m[1]));
    const JobReaper reaper{job};
    ASSERT_TRUE(wait_for(*s, [&] { return process_state(job) == 'T'; }, 5)) << "the job was not stopped";
    // Gives stray drawing time to arrive before its absence is checked.
    s->read_for(0.3);
    const std::string while_stopped = s->raw_output().substr(mark);
    EXPECT_FALSE(has(while_stopped, HIDE_CURSOR)) << while_stopped;
    EXPECT_FALSE(has(while_stopped, CLEAR)) << while_stopped;
    EXPECT_FALSE(has(while_stopped, HOME_CURSOR)) << while_stopped;
    EXPECT_TRUE(same_attrs(shell_attrs, s->current_attrs())) << "the job changed the terminal from the background";

    mark = s->raw_output().size();
    s->send("fg\n");
    ASSERT_TRUE(s->read_until([&](const std::string& raw) {
        const std::size_t clear = raw.find(CLEAR_AND_HIDE, mark);
        return clear != std::string::npos && has(last_complete_frame(raw.substr(clear)), "[PAUSED]");
    }, 10)) << "no dashboard after fg";
    EXPECT_TRUE(in_cbreak(s->current_attrs())) << "keys would wait for Enter and echo";

    mark = s->raw_output().size();
    s->send("q");
    // The session's own child is bash, which lives on, so the end of the player is seen through
    // the job's pid and not through wait_exit.
    ASSERT_TRUE(wait_for(*s, [&] { return process_gone(job); }, 5)) << "q did not end the player";
    ASSERT_TRUE(prompt_after(*s, mark, 5)) << "no prompt after the player ended";
    const std::string closing = s->screen_text();
    // The shell prints its prompt after the closing text, so the text must be present but can't be
    // required at the very end.
    EXPECT_TRUE(has(closing, CLOSING));
    EXPECT_TRUE(cursor_shown(s->raw_output()));
    EXPECT_TRUE(same_attrs(shell_attrs, s->current_attrs()));
}

// ---------------------------------------------------------------- size

std::string notice(int cols, int rows) {
    // Frames are compared with this whole string, so the size in it must be the one the session
    // was given: 80 and 24 end it with "This one is 80 x 24."
    return "Orvane needs a terminal of at least 121 x 26. This one is " + std::to_string(cols) + " x " +
           std::to_string(rows) + ".";
}

struct SizeCase {
    const char* name;
    unsigned short cols;
    unsigned short rows;
    bool fits;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class TerminalSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(TerminalSize, TooSmallShowsOnlyTheNoticeFromTheTopLeft) {
    PlayerHome h;
    PtyOptions o;
    o.cols = GetParam().cols;
    o.rows = GetParam().rows;
    auto s = start_player(player_env(h.home), o);
    // A frame is complete once the next one starts, so three cursor homes give the two whole
    // frames compared below.
    ASSERT_TRUE(s->read_until([](const std::string& raw) { return count_of(raw, HOME_CURSOR) >= 3; }, 10));
    const std::string text = s->screen_text();
    const auto frames = s->frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(text.rfind(CLEAR_AND_HIDE + HOME_CURSOR, 0), 0u);
    if (GetParam().fits) {
        // No track was written to this home, so a window that fits shows the dashboard's message
        // for an empty scan.
        EXPECT_TRUE(has(frames[0], "TUI AUDIO DIRECTORY SCAN EMPTY"));
        EXPECT_FALSE(has(text, "needs a terminal"));
    } else {
        EXPECT_EQ(frames[0], notice(o.cols, o.rows));
        EXPECT_EQ(frames[1], notice(o.cols, o.rows));
    }
    EXPECT_EQ(count_of(text, CLEAR), 1u) << "an unchanged size clears nothing";
    s->send("q");
    expect_clean_end(*s, s->wait_exit(5));
}

// The cases sit on both sides of the limit: one row short, one column short, and exactly 121 x 26,
// which must already fit.
INSTANTIATE_TEST_SUITE_P(Sizes, TerminalSize,
                         ::testing::Values(SizeCase{"Cols80Rows24", 80, 24, false},
                                           SizeCase{"Cols121Rows25", 121, 25, false},
                                           SizeCase{"Cols120Rows26", 120, 26, false},
                                           SizeCase{"Cols121Rows26", 121, 26, true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(TerminalResize, EachChangeClearsOnceAndTheDashboardComesBack) {
    PlayerHome h;
    write_tone_wav(h.track("tone.wav"), 440, 20, 0.3);
    PtyOptions o;
    o.cols = 130;
    o.rows = 30;
    auto s = start_player(disk_audio_env(h), o);
    ASSERT_TRUE(wait_frame(*s, shows("[PAUSED]"), 10));

    std::size_t mark = s->raw_output().size();
    s->resize(80, 24);
    ASSERT_TRUE(s->read_until([&](const std::string& raw) { return has(raw.substr(mark), notice(80, 24)); }, 5));
    // Reads on for a moment, so that a dashboard drawn after the notice would be caught below.
    s->read_for(0.2);
    std::string shrunk = s->raw_output().substr(mark);
    // Searching for clear, home and notice as one string skips any old frame still in flight when
    // the window shrank.
    const std::size_t clear_at = shrunk.find(CLEAR + HOME_CURSOR + notice(80, 24));
    ASSERT_NE(clear_at, std::string::npos) << "the notice is not drawn on a cleared screen";
    EXPECT_FALSE(has(shrunk.substr(clear_at), "╭")) << "the dashboard was drawn into the small window";

    mark = s->raw_output().size();
    s->resize(130, 30);
    ASSERT_TRUE(s->read_until([&](const std::string& raw) { return count_of(raw.substr(mark), "╯") >= 2; }, 5));
    const std::string grown = s->raw_output().substr(mark);
    const std::size_t frame_at = grown.find(HOME_CURSOR + "\x1b[38;2;65;65;70m╭");
    ASSERT_NE(frame_at, std::string::npos);
    // The last clear must end exactly where the frame begins. If CLEAR were 4 bytes long and the
    // frame stood at 50, it would have to be at 46.
    EXPECT_EQ(grown.rfind(CLEAR, frame_at), frame_at - CLEAR.size()) << "no clear before the dashboard returned";
    EXPECT_FALSE(has(grown.substr(frame_at), "needs a terminal"));

    // One clear at the start and one for each change, none for frames in between.
    EXPECT_EQ(count_of(s->raw_output(), CLEAR), 3u);
    const std::string last = last_complete_frame(s->raw_output());
    EXPECT_TRUE(has(last, "[PAUSED]"));
    s->send("q");
    expect_clean_end(*s, s->wait_exit(5));
}

}  // namespace
