// The ffmpeg commands: one path rule for every input, and the start position
// before the input in every command.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "system/ffmpeg_command.h"

namespace {

// What follows `flag`, or "" when it is absent or last.
std::string after(const std::vector<std::string>& args, const std::string& flag) {
    const auto it = std::find(args.begin(), args.end(), flag);
    // The end test has to come first, as stepping past end() is not allowed.
    return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
}

// Both shapes of the command, without and with a start position, so each rule is checked on the
// two.
std::vector<std::vector<std::string>> every_command(const std::string& path) {
    return {analysis_decoder_arguments(path), analysis_decoder_arguments(path, 12.5)};
}

// A path beginning with '/' passes as it is; anything else gets "file:" in front, so that ffmpeg
// takes neither a leading '-' for an option nor "concat:" for a protocol.
TEST(FfmpegCommand, EveryInputFollowsOnePathRule) {
    struct Case {
        const char* what;
        std::string path;
        std::string input;
    };
    const Case cases[] = {
        {"absolute, as it is", "/home/u/Music/a b.flac", "/home/u/Music/a b.flac"},
        {"absolute with a colon", "/m/concat:a|b.mp3", "/m/concat:a|b.mp3"},
        {"relative", "Music/a.flac", "file:Music/a.flac"},
        {"a name beginning with '-'", "-i.mp3", "file:-i.mp3"},
        {"a protocol-looking prefix", "http://example.com/a.mp3", "file:http://example.com/a.mp3"},
        {"another protocol", "concat:a.mp3|b.mp3", "file:concat:a.mp3|b.mp3"},
        {"empty", "", "file:"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ffmpeg_input(c.path), c.input) << c.what;
        for (const auto& args : every_command(c.path)) {
            EXPECT_EQ(after(args, "-i"), c.input) << c.what;
            EXPECT_EQ(std::count(args.begin(), args.end(), c.input), 1) << c.what << ": one argument, once";
        }
    }
}

TEST(FfmpegCommand, AStartPositionSeeksBeforeTheInputAndNoneLeavesNoSeek) {
    for (const auto& args : every_command("/m/a.m4a")) {
        const auto ss = std::find(args.begin(), args.end(), "-ss");
        const auto input = std::find(args.begin(), args.end(), "-i");
        // Without an "-i", the iterator would be end() and any "-ss" would count as standing
        // before it.
        ASSERT_NE(input, args.end());
        // Only one of the two commands seeks; the checks after the loop make sure which one does.
        if (ss != args.end()) {
            EXPECT_LT(ss, input);
            EXPECT_EQ(*(ss + 1), "12.500000");
        }
    }
    EXPECT_EQ(after(analysis_decoder_arguments("/m/a.m4a"), "-ss"), "");
    EXPECT_EQ(after(analysis_decoder_arguments("/m/a.m4a", 12.5), "-ss"), "12.500000");
}

// Six decimals, with anything finer dropped: 1.0000004 gives "1.000000". A negative position
// becomes zero.
TEST(FfmpegCommand, SecondsAreDecimalToTheMicrosecondAndNeverNegative) {
    EXPECT_EQ(ffmpeg_seconds(0), "0.000000");
    EXPECT_EQ(ffmpeg_seconds(83.25), "83.250000");
    EXPECT_EQ(ffmpeg_seconds(1.0000004), "1.000000");
    EXPECT_EQ(ffmpeg_seconds(-3), "0.000000");
}

}  // namespace
