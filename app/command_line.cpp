/*
 * Finds a help or version request among the arguments and prints the answer to it. main calls
 * command_line_request before any other work; when that gives a request, what answer returns
 * becomes the exit status, and the player is never built.
 */
#include "app/command_line.h"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "system/unique_fd.h"

namespace {
// Laid out as help2man reads it: a usage line, option lines, then sections.
constexpr std::string_view USAGE =
    "Usage: orvane [OPTION]\n"
    "Play every audio file below your music folder in the terminal, on a\n"
    "full-screen dashboard with a live FFT spectrum, a level line, the playlist\n"
    "and the now-playing details. It keeps no configuration; the audio goes\n"
    "out through SDL2_mixer, and ffmpeg decodes the tracks for the spectrum.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "Any other argument is ignored.\n"
    "\n"
    "Keys:\n"
    "  Space          play, pause or resume\n"
    "  n, p           next or previous track\n"
    "  w, s           volume up or down by 5 %\n"
    "  m              mute or unmute\n"
    "  q, Ctrl-C      quit\n"
    "  Ctrl-Z         suspend; fg resumes\n"
    "Either case works.\n"
    "\n"
    "Music folder:\n"
    "  The first of /home/LOGIN/Musics, /home/LOGIN/Music, ~/Musics and ~/Music\n"
    "  that exists, where LOGIN is the login name; ~/Musics is created when\n"
    "  none does. Files ending in .mp3, .wav, .ogg, .flac, .m4a, .opus, .oga,\n"
    "  .aac, .aif, .aiff, .wv, .ape, .wma, .mka or .webm (any case) below it\n"
    "  are played.\n"
    "\n"
    "The full manual: man orvane, the orvane(1) manual page.\n";

// Only the exact spelling counts: -hV or --help=x matches neither test and is ignored.
bool is_help(std::string_view arg) { return arg == "-h" || arg == "--help"; }
bool is_version(std::string_view arg) { return arg == "-V" || arg == "--version"; }
}  // namespace

// Starts at 1 to skip the program's name. The first match wins, so `-V -h` asks for the version,
// and a -- does not end the search.
std::optional<CommandLineRequest> command_line_request(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (is_help(argv[i])) return CommandLineRequest::help;
        if (is_version(argv[i])) return CommandLineRequest::version;
    }
    return std::nullopt;
}

int answer(CommandLineRequest request, std::string_view version) {
    std::string text;
    if (request == CommandLineRequest::help) {
        // USAGE ends with its own newline; the version line has to be given one.
        text = USAGE;
    } else {
        text = "orvane ";
        text += version;
        text += '\n';
    }
    // A reader that went away is a failed write here, not a death by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        write_all(STDOUT_FILENO, text);
        return 0;
    } catch (const std::system_error& e) {
        // With the output on a full disk this reads "orvane: standard output: No space left on
        // device".
        std::string line = "orvane: standard output: " + e.code().message() + "\n";
        // A plain write with its result dropped: if standard error fails too, there is nowhere
        // left to say so, and status 1 still tells the caller.
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        return 1;
    }
}
