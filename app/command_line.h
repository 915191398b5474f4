#pragma once

#include <optional>
#include <string_view>

// The two questions the command line may ask: they are answered before the
// player starts, with no terminal taken, no folder made, no sound opened.
// Every other argument is ignored.
enum class CommandLineRequest { help, version };

// The first -h/--help or -V/--version among the arguments, if any.
std::optional<CommandLineRequest> command_line_request(int argc, const char* const* argv);

// Prints the answer on standard output. The exit status: 0, or 1 with a
// line on standard error when it could not be written.
int answer(CommandLineRequest request, std::string_view version);
