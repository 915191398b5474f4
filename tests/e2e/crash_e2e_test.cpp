// The terminal as a crash leaves it: a fatal signal from outside, Ctrl-\ and
// real faults. The process still dies of its signal, and the terminal, the
// cursor and the decoders are seen to first.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "support/disk_audio_session.h"
#include "system/crash_rescue.h"

namespace {


// What the rescue writes, as the terminal passes it on ("\n" becomes "\r\n").
const std::string RESCUE_LINE = "\x1b[?25h\x1b[0m\r\n";

// SIGABRT, SIGUSR1 and SIGQUIT are left out, so the cases that end in them run in a sanitizer
// build too, while the faults are skipped there.
bool is_fault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE; }

// sigabbrev_np gives null for a number it does not know, and then the bare number is used. A
// failed comparison thus reads "SEGV" against "ABRT" rather than 11 against 6.
std::string signal_name(int sig) { return sigabbrev_np(sig) ? sigabbrev_np(sig) : std::to_string(sig); }

// Dead of `sig`, the terminal as it was found, the cursor shown once after
// it was last hidden, and no shutdown run.
void expect_rescued_death(const PtySession& s, int status, int sig) {
    // An ASSERT leaves this helper alone, not the test that called it, so the caller still goes on
    // to its own check of the decoder.
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
    // WTERMSIG means something only for a process that died of a signal, hence the second look at
    // the status.
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(signal_name(WTERMSIG(status)), signal_name(sig));
    }
    EXPECT_TRUE(same_attrs(s.initial_attrs(), s.current_attrs())) << "the terminal was left in cbreak mode";
    const std::string& raw = s.raw_output();
    // Counting starts at the last hide, so a cursor shown earlier in the run can't pass for the
    // rescue. A count of 0 means the rescue wrote nothing after it, 2 that it wrote twice.
    const std::size_t hidden = raw.rfind(HIDE_CURSOR);
    ASSERT_NE(hidden, std::string::npos);
    EXPECT_EQ(count_of(raw, RESCUE_LINE, hidden), 1u) << "the cursor was not shown once after the crash";
    EXPECT_FALSE(has(raw, "closed cleanly")) << "a crash runs no shutdown";
}

// Reports a decoder still running after 3 s as false instead of failing, so that the caller can
// kill it before any check ends the test.
bool ended_soon(PtySession& s, pid_t pid) { return wait_for(s, [&] { return process_ended(pid); }, 3); }

// ---------------------------------------------------------------- the player

struct PlayerCase {
    const char* name;
    int sig;
    bool from_keyboard;  // Ctrl-\ typed on the terminal; otherwise kill(2) from outside
};
// Without this, googletest would print the parameter as raw bytes, pointers included.
void PrintTo(const PlayerCase& c, std::ostream* os) { *os << c.name; }

class FatalSignal : public ::testing::TestWithParam<PlayerCase> {};

TEST_P(FatalSignal, DuringADecodeRestoresTheTerminalKillsTheDecoderAndDiesOfIt) {
    const PlayerCase& c = GetParam();
    if (SANITIZER_OWNS_FAULTS && is_fault(c.sig)) GTEST_SKIP() << "left to AddressSanitizer in this build";
    PlayerHome h;
    // The script's exec keeps the shell's pid, and ignored signals stay ignored across it, so the
    // number in this file is that of the stubborn sleep itself.
    const std::string pid_file = h.root / "decoder.pid";
    // The slow decode ignores the usual signals, so only a group kill ends it.
    write_script(h.bin + "/ffmpeg", "#!/bin/sh\ntrap '' TERM INT QUIT USR1\ncase \"$3\" in *slow*) echo $$ > '" +
                                        pid_file + "'; exec /bin/sleep 30;; esac\n"
                                                   "exec /usr/bin/head -c 88200 /dev/zero\n");
    write_tone_wav(h.track("a_quick.wav"), 440, 20, 0.3);
    write_tone_wav(h.track("b_slow.wav"), 440, 20, 0.3);
    auto env = disk_audio_env(h);
    // The home's own bin folder comes first, so the player finds the script above before any real
    // ffmpeg.
    env["PATH"] = h.bin + ":/usr/bin:/bin";
    auto s = start_player(env);
    ASSERT_TRUE(wait_frame(*s, [](const std::string& f) { return now_playing_title(f) == "a_quick"; }, 10));
    s->send(" ");
    ASSERT_TRUE(wait_frame(*s, shows("[PLAYING]"), 3));
    s->send("n");
    pid_t decoder = -1;
    // The pid is assigned inside the condition: the script may not have written the file yet, and
    // the value that ends the wait is the one kept.
    ASSERT_TRUE(wait_for(*s, [&] { return (decoder = read_pid_file(pid_file)) > 0; }, 5)) << "no decode after 'n'";

    // Byte 0x1c is Ctrl-\. The terminal, not the player, turns it into SIGQUIT, which works only
    // while cbreak mode leaves the signal keys on.
    if (c.from_keyboard)
        s->send("\x1c");
    else
        ::kill(s->pid(), c.sig);
    const int status = s->wait_exit(5);
    // The decoder is looked at and, if need be, killed before the first check, so a failure below
    // leaves no 30 s sleep behind.
    const bool decoder_ended = ended_soon(*s, decoder);
    if (!decoder_ended) ::kill(decoder, SIGKILL);

    expect_rescued_death(*s, status, c.sig);
    EXPECT_TRUE(decoder_ended) << "the decoder outlived the player";
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignal,
                         ::testing::Values(PlayerCase{"Segv", SIGSEGV, false}, PlayerCase{"Abrt", SIGABRT, false},
                                           PlayerCase{"Bus", SIGBUS, false}, PlayerCase{"Usr1", SIGUSR1, false},
                                           PlayerCase{"CtrlBackslash", SIGQUIT, true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---------------------------------------------------------------- real faults

struct FaultCase {
    const char* name;
    const char* how;  // the helper's argument
    int sig;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RealFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RealFault, RestoresTheTerminalKillsTheDecoderAndDiesOfIt) {
    const FaultCase& c = GetParam();
    if (SANITIZER_OWNS_FAULTS && is_fault(c.sig)) GTEST_SKIP() << "left to AddressSanitizer in this build";
    PtyOptions o;
    o.env = player_env("/nonexistent");
    o.args = {c.how};
    PtySession s(ORVANE_CRASH_HELPER, o);
    const int status = s.wait_exit(10);
    const std::string text = s.screen_text();
    const std::size_t at = text.find("decoder ");
    ASSERT_NE(at, std::string::npos) << text;
    // "decoder " is 8 characters long, so atol starts at the digits: "decoder 4711" gives 4711,
    // and a line without digits gives 0.
    const pid_t decoder = static_cast<pid_t>(std::atol(text.c_str() + at + 8));
    // A pid of 0 must not get as far as the kill below, where it would mean the test's own process
    // group.
    ASSERT_GT(decoder, 0);
    const bool decoder_ended = ended_soon(s, decoder);
    if (!decoder_ended) ::kill(decoder, SIGKILL);

    expect_rescued_death(s, status, c.sig);
    EXPECT_TRUE(decoder_ended) << "the decoder outlived the crash";
}

// An overflowed stack has no room for a handler, and an alternate signal stack belongs to one
// thread, so the main thread and another one are separate cases. An exception that leaves a thread
// ends in std::terminate and abort, hence SIGABRT, which is no fault here and runs under
// AddressSanitizer too.
INSTANTIATE_TEST_SUITE_P(Faults, RealFault,
                         ::testing::Values(FaultCase{"NullPointer", "null", SIGSEGV},
                                           FaultCase{"StackOverflow", "overflow", SIGSEGV},
                                           FaultCase{"StackOverflowInOurThread", "thread-overflow", SIGSEGV},
                                           FaultCase{"ExceptionEscapesAThread", "thread-throw", SIGABRT}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
