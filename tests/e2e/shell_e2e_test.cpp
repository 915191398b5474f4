// The built player on a pseudo-terminal, as a user starts it: what it writes
// first, the empty-library notice, keys, the ways out, the frame rate, a
// start-up that fails, files that turn up while it runs, the command line,
// and a start with no terminal at all.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "library/audio_formats.h"
#include "support/audio_files.h"
#include "support/disk_audio_session.h"
#include "support/pty_session.h"
#include "support/session_helpers.h"
#include "support/screen_fixtures.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;


// The dashboard's first line: a frame of two columns, 72 and 46 wide.
std::string dashboard_top(const std::string& line_end) {
    // The corners and the middle divider add three to the 72 and 46 columns, so the row is 121
    // columns wide. The line end is a parameter because frames and raw output are searched with
    // different ones.
    return BORDER + "╭" + repeat("─", 72) + "┬" + repeat("─", 46) + "╮" + RST + line_end;
}
const std::string DASHBOARD_TOP = dashboard_top("\n");


// The notice shown while the music folder holds nothing playable.
std::string empty_library_frame(const std::string& music_dir) {
    // size() counts bytes, so the number passed equals the characters of the path only while the
    // path is plain ASCII.
    return expected_empty_screen(music_dir, static_cast<int>(music_dir.size()));
}

// Standard input from a file instead of the terminal.
PtyOptions keys_from(const std::string& file) {
    PtyOptions o;
    o.stdin_file = file;
    return o;
}

// A frame counts when it begins with the dashboard's top row and holds exactly 25 newlines, so one
// cut short by the end of the output is not taken for a dashboard. rfind with position 0 can match
// only at the start, which makes it a prefix test.
bool is_dashboard(const std::string& frame) {
    return frame.rfind(DASHBOARD_TOP, 0) == 0 && std::count(frame.begin(), frame.end(), '\n') == 25;
}

// SDL's dummy driver: loads and mixing behave as on a sound card, but the
// machine's real sound device is left alone.
std::map<std::string, std::string> shell_env(const PlayerHome& home) {
    auto env = player_env(home.home);
    env["SDL_AUDIODRIVER"] = "dummy";
    return env;
}

// Frames that have been written in full: every one but the last, which may
// still be arriving.
std::size_t complete_frames(const std::string& raw) {
    // Each frame starts by sending the cursor home, so a frame is known to be whole once the next
    // home has arrived: three homes prove two frames. The test for zero keeps the unsigned
    // subtraction from wrapping round.
    const std::size_t n = count_of(raw, HOME_CURSOR);
    return n == 0 ? 0 : n - 1;
}

// at_least counts from the start of the session, not from the call. To wait for new frames, add
// the number already complete, as the test of keys typed on the notice does.
bool wait_for_frames(PtySession& s, std::size_t at_least, double timeout_s) {
    return s.read_until([&](const std::string& raw) { return complete_frames(raw) >= at_least; }, timeout_s);
}

// Waits for `needle` in the output written after `mark`, and then for the
// frame holding it to be complete.
bool wait_for_text(PtySession& s, const std::string& needle, std::size_t mark, double timeout_s) {
    // mark is a byte offset into the raw output. A caller takes it before sending keys, so that
    // the same text drawn in an earlier frame does not satisfy the wait.
    return s.read_until(
        [&](const std::string& raw) {
            // The home looked for comes after the needle and so belongs to the following frame;
            // finding it shows that the rest of this one has been written.
            const std::size_t at = raw.find(needle, mark);
            return at != std::string::npos && raw.find(HOME_CURSOR, at) != std::string::npos;
        },
        timeout_s);
}

bool wait_for_dashboard(PtySession& s, double timeout_s) {
    // The raw output carries "\r\n" where the frame has "\n".
    return wait_for_text(s, dashboard_top("\r\n"), 0, timeout_s);
}

// The frames of a run that has ended, the closing text taken off the last one.
std::vector<std::string> final_frames(const PtySession& s) {
    // Call this after the player has exited. The closing text has no cursor home before it, so it
    // sticks to the last frame and would break both the exact comparisons and the newline count in
    // is_dashboard.
    auto frames = s.frames();
    if (!frames.empty() && ends_with(frames.back(), CLOSING)) frames.back().resize(frames.back().size() - CLOSING.size());
    return frames;
}

// With no dashboard among the frames the result is empty, so a caller looking for a row in it
// fails its check instead of reading a wrong frame.
std::string first_dashboard(const std::vector<std::string>& frames) {
    for (const auto& f : frames)
        if (is_dashboard(f)) return f;
    return {};
}

std::string last_dashboard(const std::vector<std::string>& frames) {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
        if (is_dashboard(*it)) return *it;
    return {};
}

// The bar has 12 cells and the filled part is rounded down: 80% gives 9.6, so 9 full cells and 3
// light ones, while 0% gives 12 light ones.
std::string volume_row(int volume) {
    const int fill = static_cast<int>(volume / 100.0 * 12);
    return "  Volume : " + ACCENT + repeat("█", fill) + repeat("░", 12 - fill) + RST + " " + std::to_string(volume) + "%";
}

// When muted, the word takes the place of both the bar and the percentage, so the volume itself
// cannot be read from the row.
const std::string MUTED_VOLUME_ROW = "  Volume : " + DIM + "MUTED" + RST;

std::string metadata_title_row(const std::string& shown_title) { return "  Track  : " + TEXT + shown_title + RST; }

// Seconds of CPU time (user and system) the process has used so far.
double cpu_seconds(pid_t pid) {
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last closing one. Without one, or with too few fields after it, the
    // result is -1.
    const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Skipping the parenthesis and the space after it makes the state the first entry of the
    // vector. An entry's index is therefore its field number less 3, which puts the two times at
    // 11 and 12.
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    // After the command name: state is field 3, utime 14 and stime 15.
    if (fields.size() < 13) return -1;
    const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    // The kernel counts these times in clock ticks. At 100 ticks a second, 25 ticks are 0.25 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Looks through PATH in order, as a shell does, with an empty entry standing for the current
// directory. An empty result means the program was not found, and the caller skips its test on
// that.
std::string find_on_path(const std::string& program) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// ---------------------------------------------------------------------------

TEST(ShellStartup, ClearsHidesCursorThenDrawsTheNoticeNamingTheCreatedFolder) {
    PlayerHome home(PlayerHome::without_music_folder);
    // The folder must be absent here, or finding it at the end would not show that the player
    // created it.
    ASSERT_FALSE(fs::exists(home.music));
    auto s = start_player(shell_env(home));
    const std::string expected = CLEAR_AND_HIDE + HOME_CURSOR + empty_library_frame(home.music);
    // Three complete frames are awaited so that the checks below see redrawn frames and not just
    // the first one.
    ASSERT_TRUE(wait_for_frames(*s, 3, 5)) << s->screen_text();

    const std::string text = s->screen_text();
    ASSERT_EQ(text.substr(0, expected.size()), expected);
    // Later frames overwrite the first in place: no further clear.
    EXPECT_EQ(count_of(text, "\x1b[2J"), 1u);
    const auto frames = s->frames();
    // The last frame may be only partly written and is left out. Writing the bound as i + 1 keeps
    // it correct for an empty list too, where size() - 1 would wrap.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i], empty_library_frame(home.music)) << i;

    EXPECT_TRUE(fs::is_directory(home.music));
    EXPECT_EQ(WEXITSTATUS(quit(*s)), 0);
}

// One way of ending the player, given as the bytes typed at the terminal. Q and q are read by the
// player as keys; the byte 3 is the terminal's interrupt character and reaches it as SIGINT.
struct QuitCase {
    const char* name;
    const char* keys;
    // The terminal itself throws away output not yet read when it turns the
    // interrupt key into SIGINT, so only a key quit is sure to leave the last
    // frame whole in front of the closing text.
    bool whole_last_frame;
};

// GoogleTest finds this by argument type and prints the case's name in its messages, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }


class ShellQuit : public ::testing::TestWithParam<QuitCase> {};

TEST_P(ShellQuit, EndsCleanlyAndRestoresTheTerminal) {
    PlayerHome home(PlayerHome::without_music_folder);
    auto s = start_player(shell_env(home));
    // A drawn frame shows that start-up is over, so the terminal mode compared next is the one the
    // player runs in.
    ASSERT_TRUE(wait_for_frames(*s, 1, 5));
    const termios before = s->initial_attrs();
    // If the mode never changed, the comparison at the end would pass without showing that
    // anything was restored.
    EXPECT_FALSE(same_attrs(before, s->current_attrs())) << "cbreak mode was not set while running";

    s->send(GetParam().keys);
    const int status = s->wait_exit(5);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string text = s->screen_text();
    EXPECT_TRUE(ends_with(text, CLOSING)) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    if (GetParam().whole_last_frame) {
        EXPECT_TRUE(ends_with(text, empty_library_frame(home.music) + CLOSING))
            << "the closing text does not follow a whole frame";
    }
    EXPECT_TRUE(same_attrs(before, s->current_attrs()));
}

INSTANTIATE_TEST_SUITE_P(Keys, ShellQuit,
                         ::testing::Values(QuitCase{"UpperQ", "Q", true}, QuitCase{"LowerQ", "q", true},
                                           QuitCase{"CtrlC", "\x03", false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A regular file in the folder's place makes creating it fail whatever the user's rights, so the
// test works for root as well, which removing write permission would not.
TEST(ShellStartup, FolderThatCannotBeCreatedFailsBeforeTouchingTheTerminal) {
    PlayerHome home(PlayerHome::without_music_folder);
    { std::ofstream(home.music) << "not a folder"; }
    PtyOptions o;
    o.env = shell_env(home);
    o.capture_stderr = true;
    PtySession s(ORVANE_BINARY, o);
    const int status = s.wait_exit(5);
    // Reads on for a moment after the exit, so that output still in the terminal's buffer would be
    // caught by the check that nothing was written.
    s.read_for(0.2);

    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_FALSE(s.stderr_text().empty());
    EXPECT_EQ(s.raw_output(), "");
    EXPECT_TRUE(same_attrs(s.initial_attrs(), s.current_attrs()));
    EXPECT_TRUE(fs::is_regular_file(home.music));
}

TEST(ShellPacing, DrawsAboutThirtyFramesASecondAndShowsTheRate) {
    PlayerHome home(PlayerHome::without_music_folder);
    fs::create_directories(home.music);
    write_tone_wav(home.music + "/tone.wav", 440, 2, 0.3);
    auto s = start_player(shell_env(home));
    ASSERT_TRUE(wait_for_dashboard(*s, 10));
    // Start-up and the first drawing are left out of the measurement, as they would pull the rate
    // down.
    s->read_for(0.5);

    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t n0 = count_of(s->raw_output(), HOME_CURSOR);
    s->read_for(2.0);
    const std::size_t n1 = count_of(s->raw_output(), HOME_CURSOR);
    // The time is measured and not taken as 2.0, since the read may run somewhat over. 60 new
    // frames in 2.0 s give a rate of 30; the bounds leave room for a busy machine.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = static_cast<double>(n1 - n0) / seconds;
    EXPECT_GE(rate, 25.0);
    EXPECT_LE(rate, 33.0);

    ASSERT_EQ(WEXITSTATUS(quit(*s)), 0);
    // Taken after the player has quit, so the last frame is whole and its rate has had over two
    // seconds to settle.
    const std::string frame = last_dashboard(final_frames(*s));
    const std::size_t at = frame.find(DIM + "FPS:");
    ASSERT_NE(at, std::string::npos);
    // Steps over the colour code and the four characters of the label. atoi then skips any blanks
    // and stops at the first character that is not a digit, so the text after the number does no
    // harm.
    const int fps = std::atoi(frame.c_str() + at + DIM.size() + 4);
    EXPECT_GE(fps, 29);
    EXPECT_LE(fps, 31);
}

// Frames of a run that picked up a file: notices first, then only dashboards.
void expect_notices_then_dashboards(const std::vector<std::string>& frames, const std::string& music_dir) {
    // The loop below counts the leading notices in i. From there on each frame has to be a
    // dashboard, so a notice flashing up again later, or a half-drawn frame, fails the test.
    const std::string notice = empty_library_frame(music_dir);
    std::size_t i = 0;
    while (i < frames.size() && frames[i] == notice) ++i;
    EXPECT_GE(i, 1u) << "no empty-library frame first";
    // ASSERT here returns from this helper only; the calling test is marked as failed but runs on.
    ASSERT_LT(i, frames.size()) << "no dashboard after the notices";
    for (std::size_t k = i; k < frames.size(); ++k) EXPECT_TRUE(is_dashboard(frames[k])) << "frame " << k << ":\n" << frames[k];
}

TEST(ShellLibrary, FileDroppedWhileTheNoticeShowsBringsUpTheDashboard) {
    PlayerHome home(PlayerHome::without_music_folder);
    auto s = start_player(shell_env(home));
    // Waiting for several notices makes sure that the file turns up during the run and is not
    // found by the first look into the folder.
    ASSERT_TRUE(wait_for_frames(*s, 3, 5));
    home.drop_tone("dropped-tone.wav");
    ASSERT_TRUE(wait_for_dashboard(*s, 5)) << "the dropped file was not picked up";
    s->read_for(0.2);
    ASSERT_EQ(WEXITSTATUS(quit(*s)), 0);

    const auto frames = final_frames(*s);
    expect_notices_then_dashboards(frames, home.music);
    // The very first dashboard is checked, not a later one, so the dropped file has to be listed
    // and current from the moment the notice goes away.
    const std::string dash = first_dashboard(frames);
    EXPECT_TRUE(has(dash, metadata_title_row("dropped-tone")));
    EXPECT_TRUE(has(dash, "  " + ACCENT + "▶" + RST + " 1  " + TEXT + "dropped-tone" + RST))
        << "the playlist does not list the dropped file as current";
}

// Keys typed before there is a track must not be lost. Two w bring the volume to 80%, but m hides
// it, so the 80 is seen only once the first step below takes the mute off again.
TEST(ShellKeys, MuteAndVolumeTypedOnTheNoticeShowOnTheDashboard) {
    PlayerHome home(PlayerHome::without_music_folder);
    auto s = start_player(shell_env(home));
    ASSERT_TRUE(wait_for_frames(*s, 1, 5));
    s->send("w");
    s->send("w");
    s->send("m");
    // Space, N and P have nothing to act on yet.
    s->send(" np");
    // The count of complete frames is taken once, at the call, so this waits for three more. That
    // gives the player time to read the keys while the notice still shows, before the file
    // arrives.
    ASSERT_TRUE(wait_for_frames(*s, complete_frames(s->raw_output()) + 3, 5));
    home.drop_tone("song.wav");
    ASSERT_TRUE(wait_for_dashboard(*s, 5));
    const std::string first = first_dashboard(s->frames());
    EXPECT_TRUE(has(first, "[MUTED]"));
    EXPECT_TRUE(has(first, MUTED_VOLUME_ROW));
    EXPECT_TRUE(has(first, metadata_title_row("song")));

    // Keys to send, and the badge and volume row that must then appear together in one frame.
    struct Step {
        std::string keys;
        std::string badge;
        std::string row;
    };
    // The steps build on each other: the first takes off the mute, the second starts from 80% and
    // presses s often enough to reach the bottom, where the volume has to stop at 0.
    const Step steps[] = {
        {"m", ORANGE + "[PAUSED]" + RST, volume_row(80)},
        {std::string(20, 's'), ORANGE + "[PAUSED]" + RST, volume_row(0)},
    };
    for (const Step& step : steps) {
        const std::size_t mark = s->raw_output().size();
        s->send(step.keys);
        ASSERT_TRUE(wait_for_text(*s, step.row, mark, 3)) << "keys " << step.keys;
        const auto frames = s->frames();
        // The search runs from the start of the session and so finds the first frame with the new
        // row. The badge has to be right in that very frame, not one drawn later.
        const auto shown = std::find_if(frames.begin(), frames.end(), [&](const std::string& f) { return has(f, step.row); });
        ASSERT_NE(shown, frames.end());
        EXPECT_TRUE(is_dashboard(*shown));
        EXPECT_TRUE(has(*shown, step.badge)) << "keys " << step.keys;
    }
    ASSERT_EQ(WEXITSTATUS(quit(*s)), 0);
    expect_notices_then_dashboards(final_frames(*s), home.music);
}

TEST(ShellKeys, KeysWaitingAfterQAreNotHandled) {
    // Looked up in the test's own PATH before the script is put in front. The script runs the
    // program by this path; by its bare name it would find and start itself again.
    const std::string ffmpeg = find_on_path("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg not installed";
    PlayerHome home(PlayerHome::without_music_folder);
    fs::create_directories(home.music);
    write_tone_wav(home.music + "/a-first.wav", 440, 1, 0.3);
    write_tone_wav(home.music + "/b-second.wav", 660, 1, 0.3);

    // An ffmpeg in front of the real one that notes which file it decodes,
    // so that a load of the second track shows even without a frame.
    const std::string bin = home.home + "/bin";
    const std::string log = home.home + "/decoded.log";
    fs::create_directories(bin);
    {
        std::ofstream script(bin + "/ffmpeg");
        // Notes its third argument, which must be the input file: were the player to order its
        // ffmpeg arguments differently, the wait for the first track would time out. exec replaces
        // the shell, so a signal sent to the process reaches the real ffmpeg.
        script << "#!/bin/sh\nprintf '%s\\n' \"$3\" >> '" << log << "'\nexec '" << ffmpeg << "' \"$@\"\n";
    }
    // A file written by ofstream is not executable, and the search through PATH would pass it by.
    fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);
    auto env = shell_env(home);
    env["PATH"] = bin + ":" + env["PATH"];

    // Reads the log afresh at each call. Before the first decode there is no file, and the result
    // is empty.
    const auto decoded = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto s = start_player(env);
    ASSERT_TRUE(wait_for_dashboard(*s, 10));
    // The stand-in notes the first track once its shell has started; a Q
    // before that kills it first on a busy machine.
    ASSERT_TRUE(wait_for(*s, [&] { return has(decoded(), "a-first.wav"); }, 10)) << "the decoder stand-in was not used";
    // Both keys go in one write, so n is already waiting when the player acts on q. Sent apart, n
    // might arrive after the exit and show nothing.
    s->send("qn");
    const int status = s->wait_exit(5);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(ends_with(s->screen_text(), CLOSING));

    // The log catches a load that began without being drawn; the frames below catch the second
    // track being shown.
    EXPECT_FALSE(has(decoded(), "b-second.wav"));
    for (const auto& f : final_frames(*s)) EXPECT_FALSE(has(f, metadata_title_row("b-second")));
}

TEST(ShellInput, KeysFromAFileAreReadAndQEndsTheRun) {
    PlayerHome home(PlayerHome::without_music_folder);
    const std::string keys = home.home + "/keys";
    { std::ofstream(keys) << "wq"; }
    auto s = start_player(shell_env(home), keys_from(keys));
    const int status = s->wait_exit(5);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Both keys are waiting before the first pass, so no frame is drawn.
    EXPECT_EQ(s->screen_text(), CLEAR_AND_HIDE + CLOSING);
    EXPECT_TRUE(same_attrs(s->initial_attrs(), s->current_attrs()));
}

// The file holds no quit key, so the player meets the end of its input after two bytes and has to
// go on drawing.
TEST(ShellInput, KeysFromAFileActOnTheFirstFrameAndTheRunOutlivesTheirEnd) {
    PlayerHome home(PlayerHome::without_music_folder);
    fs::create_directories(home.music);
    write_tone_wav(home.music + "/tone.wav", 440, 1, 0.3);
    const std::string keys = home.home + "/keys";
    { std::ofstream(keys) << "wW"; }
    auto s = start_player(shell_env(home), keys_from(keys));
    ASSERT_TRUE(wait_for_frames(*s, 10, 10));
    const auto frames = s->frames();
    EXPECT_TRUE(is_dashboard(frames.front()));
    // Both keys were waiting at the start, so even the first frame shows their effect. Ending at
    // 80% means W and w each raise the volume.
    EXPECT_TRUE(has(frames.front(), volume_row(80)));

    ::kill(s->pid(), SIGINT);
    // The keys come from a file that is used up, so a signal is what ends this run.
    const int status = s->wait_exit(5);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(ends_with(s->screen_text(), CLOSING));
}

TEST(ShellInput, EndOfInputKeepsDrawingWithoutSpinningUntilInterrupted) {
    PlayerHome home(PlayerHome::without_music_folder);
    // The file is created empty by the statement below. Its braces matter: with parentheses it
    // would declare a new stream variable called keys and create nothing.
    const std::string keys = home.home + "/empty";
    { std::ofstream{keys}; }
    auto s = start_player(shell_env(home), keys_from(keys));
    ASSERT_TRUE(wait_for_frames(*s, 2, 5));

    // CPU time and frames are sampled around the same second. A loop spinning on the ended input
    // would use close to a full second of CPU, well over the 0.3 s allowed, while drawing at the
    // usual rate passes the floor of 20 frames.
    const double cpu0 = cpu_seconds(s->pid());
    const std::size_t n0 = count_of(s->raw_output(), HOME_CURSOR);
    s->read_for(1.0);
    const double cpu1 = cpu_seconds(s->pid());
    const std::size_t n1 = count_of(s->raw_output(), HOME_CURSOR);
    // A failed reading is -1, and with it the difference below would mean nothing.
    ASSERT_GE(cpu0, 0.0);
    EXPECT_LT(cpu1 - cpu0, 0.3) << "busy loop on a closed input";
    EXPECT_GE(n1 - n0, 20u) << "frames stopped after the end of input";

    ::kill(s->pid(), SIGINT);
    const int status = s->wait_exit(5);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(ends_with(s->screen_text(), CLOSING));
    EXPECT_TRUE(same_attrs(s->initial_attrs(), s->current_attrs()));
}

TEST(ShellLibrary, EscapeInAFileNameIsShownReplacedAndNeverSent) {
    PlayerHome home(PlayerHome::without_music_folder);
    fs::create_directories(home.music);
    // The name begins with the terminal's own sequence for clearing the screen, so writing it out
    // unchanged would wipe the display.
    write_tone_wav(home.music + "/\x1b[2Jevil.wav", 440, 1, 0.3);
    auto s = start_player(shell_env(home));
    ASSERT_TRUE(wait_for_dashboard(*s, 10));
    ASSERT_EQ(WEXITSTATUS(quit(*s)), 0);

    const std::string text = s->screen_text();
    ASSERT_EQ(text.rfind(CLEAR_AND_HIDE, 0), 0u);
    // The search starts at 1 to step over the player's own clear, which opens the output; a second
    // one could come only from the file name.
    EXPECT_EQ(text.find("\x1b[2J", 1), std::string::npos) << "the file name cleared the screen";
    const std::string dash = first_dashboard(final_frames(*s));
    // The three bytes are U+FFFD, the replacement character, in UTF-8. Only the escape byte is
    // replaced; the rest of the sequence is harmless without it and stays as plain text.
    EXPECT_TRUE(has(dash, metadata_title_row("\xEF\xBF\xBD[2Jevil")));
}

// ---------------------------------------------------------------- command line

struct AnswerCase {
    const char* name;
    std::vector<std::string> args;
    bool help;  // otherwise the version
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ShellCommandLine : public ::testing::TestWithParam<AnswerCase> {};

// These options are answered before the player touches the terminal or the disk, so the checks at
// the end matter as much as the text.
TEST_P(ShellCommandLine, AnswersAndEndsBeforeTakingAnything) {
    PlayerHome home(PlayerHome::without_music_folder);
    PtyOptions o;
    o.args = GetParam().args;
    auto s = start_player(shell_env(home), o);
    const int status = s->wait_exit(5);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string text = s->screen_text();
    if (GetParam().help) {
        EXPECT_EQ(text.rfind("Usage: orvane [OPTION]\n", 0), 0u) << text;
        for (const char* part : {"-h, --help", "-V, --version", "Space", "q, Ctrl-C", "~/Musics", "man orvane"})
            EXPECT_TRUE(has(text, part)) << part << " missing from:\n" << text;
        // Every extension that is played, each as a word of its own (.aif is not .aiff).
        for (const AudioFormat& format : AUDIO_FORMATS) {
            bool named = false;
            // Tries each place where the extension occurs until one is not followed by a letter or
            // digit. For .aif, a hit inside .aiff is followed by f and passed over, and the search
            // goes on one character further.
            for (std::size_t at = text.find(format.extension); !named && at != std::string::npos;
                 at = text.find(format.extension, at + 1)) {
                const std::size_t after = at + format.extension.size();
                // isalnum is undefined for negative values, which a plain char can have for bytes
                // outside ASCII, hence the cast.
                named = after == text.size() || !std::isalnum(static_cast<unsigned char>(text[after]));
            }
            EXPECT_TRUE(named) << format.extension << " missing from:\n" << text;
        }
    } else {
        // The whole output is compared, so a warning or a greeting beside the version would fail.
        EXPECT_EQ(text, "orvane " ORVANE_VERSION "\n");
    }
    // No screen cleared, no cursor hidden, no cbreak, no music folder made.
    EXPECT_FALSE(has(text, "\x1b")) << text;
    EXPECT_TRUE(same_attrs(s->initial_attrs(), s->current_attrs()));
    EXPECT_FALSE(fs::exists(home.music));
}

// The last two cases fix the order of reading: unknown arguments are stepped over until an option
// is found, and the first option found decides, so -h before -V gives the help.
INSTANTIATE_TEST_SUITE_P(
    Options, ShellCommandLine,
    ::testing::Values(AnswerCase{"Help", {"--help"}, true}, AnswerCase{"ShortHelp", {"-h"}, true},
                      AnswerCase{"Version", {"--version"}, false}, AnswerCase{"ShortVersion", {"-V"}, false},
                      AnswerCase{"VersionAfterOtherArguments", {"--frobnicate", "song.mp3", "--version"}, false},
                      AnswerCase{"FirstOfTwoWins", {"-h", "-V"}, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ShellCommandLine, OtherArgumentsAreIgnoredAndThePlayerStarts) {
    PlayerHome home(PlayerHome::without_music_folder);
    PtyOptions o;
    // -help and --versions are near misses that must not be taken for the real options, so an
    // option has to match as a whole. The bytes that are not UTF-8 must do no harm either.
    o.args = {"--frobnicate", "-x", "\xff\xfe not UTF-8 \xc3", "--", "-help", "--versions"};
    for (int i = 0; i < 500; ++i) o.args.push_back("argument-" + std::to_string(i));
    auto s = start_player(shell_env(home), o);
    ASSERT_TRUE(wait_for_frames(*s, 2, 5)) << s->screen_text();
    EXPECT_EQ(s->frames().front(), empty_library_frame(home.music));
    EXPECT_EQ(WEXITSTATUS(quit(*s)), 0);
    EXPECT_TRUE(ends_with(s->screen_text(), CLOSING));
}

// How standard output is broken for --help.
enum class BrokenOutput { closed, full_device, reader_gone };

struct BrokenCase {
    const char* name;
    BrokenOutput output;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class ShellHelpOutput : public ::testing::TestWithParam<BrokenCase> {};

// Forks and executes the player itself, since the descriptor for standard output has to be closed
// or broken before the program starts.
TEST_P(ShellHelpOutput, AFailedWriteEndsWithStatusOneAndNoSignal) {
    PlayerHome home(PlayerHome::without_music_folder);
    Pipe err = UniqueFd::pipe();
    Pipe out = UniqueFd::pipe();
    out.read_end.reset();  // nobody will read: a write meets EPIPE, or SIGPIPE
    // Writing to /dev/full fails with ENOSPC, as on a full disk.
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    // execv takes pointers to writable characters, so the arguments are kept in strings. They are
    // made before the fork, which leaves the child nothing but system calls to do.
    std::string program = ORVANE_BINARY;
    std::string flag = "--help";
    char* argv[] = {program.data(), flag.data(), nullptr};
    const BrokenOutput broken = GetParam().output;

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(err.write_end.get(), 2);
        // One of these three applies per case. dup2 also clears close-on-exec on the new
        // descriptor, so the broken output survives the exec.
        if (broken == BrokenOutput::closed) ::close(1);
        if (broken == BrokenOutput::full_device) ::dup2(full.get(), 1);
        if (broken == BrokenOutput::reader_gone) ::dup2(out.write_end.get(), 1);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    // The parent has to give up its own copy of the write end, or the read loop below would never
    // see the end of the pipe.
    err.write_end.reset();
    int status = 0;
    const auto start = SteadyClock::now();
    // Polls without blocking so that a hung player fails the test after five seconds. It is killed
    // and reaped first, leaving no process behind.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (seconds_since(start) > 5) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "--help did not end";
        }
        ::usleep(10'000);
    }
    // Reading only after the exit works because the expected message is one short line, which fits
    // in the pipe's buffer.
    std::string message;
    char buf[512];
    for (ssize_t n; (n = ::read(err.read_end.get(), buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));

    // A player ended by SIGPIPE in the case without a reader would fail here; it has to see the
    // write error and exit by itself.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(message.rfind("orvane: standard output: ", 0), 0u) << message;
    EXPECT_EQ(count_of(message, "\n"), 1u) << message;
    EXPECT_FALSE(fs::exists(home.music));
}

INSTANTIATE_TEST_SUITE_P(Outputs, ShellHelpOutput,
                         ::testing::Values(BrokenCase{"Closed", BrokenOutput::closed},
                                           BrokenCase{"FullDevice", BrokenOutput::full_device},
                                           BrokenCase{"ReaderGone", BrokenOutput::reader_gone}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ShellStartup, NoTerminalAtAllEndsAtOnceWithOneLine) {
    PlayerHome home(PlayerHome::without_music_folder);
    const std::string out = home.root / "frames";
    PtyOptions o;
    o.env = shell_env(home);
    // Input and output both have to be something other than a terminal here.
    o.stdin_file = "/dev/null";
    o.stdout_file = out;
    o.capture_stderr = true;
    // Taken before the session is made, so the limit of one second covers starting the process
    // too.
    const auto start = SteadyClock::now();
    PtySession s(ORVANE_BINARY, o);
    const int status = s.wait_exit(5);
    const double took = seconds_since(start);

    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(s.stderr_text(), "orvane: needs a terminal (standard input and output are not terminals)\n");
    // The refusal has to come before the first byte of a frame, so the redirected output stays
    // empty, and no music folder is made.
    EXPECT_EQ(fs::file_size(out), 0u);
    EXPECT_FALSE(fs::exists(home.music));
    EXPECT_EQ(s.raw_output(), "");
    EXPECT_TRUE(same_attrs(s.initial_attrs(), s.current_attrs()));
}

}  // namespace
