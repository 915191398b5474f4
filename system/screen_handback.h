#pragma once

#include <string_view>

// What hands the screen back, written by the loop on its ways out and by the
// crash rescue: the cursor shown and every attribute reset. The closing form
// also ends the line, so that the shell's prompt starts on one of its own.
inline constexpr std::string_view SHOW_CURSOR_RESET_ATTRIBUTES = "\x1b[?25h\x1b[0m";
inline constexpr std::string_view SHOW_CURSOR_AND_RESET = "\x1b[?25h\x1b[0m\n";
