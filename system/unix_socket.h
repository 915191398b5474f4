#pragma once

#include <string>

// True once something accepts connections on the Unix socket at `path`: a
// server that has made its socket but does not listen yet refuses.
bool socket_answers(const std::string& path);
