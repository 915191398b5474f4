#pragma once

#include <cstddef>
#include <string>

// True once something accepts connections on the Unix socket at `path`: a
// server that has made its socket but does not listen yet refuses.
bool socket_answers(const std::string& path);

// Shuts down, both ways, every socket of this process connected to the
// server listening at `path`, leaving the descriptors to their owners: a
// library's thread blocked on one of them wakes to a connection that has
// ended. How many it shut.
std::size_t cut_connections_to(const std::string& path);
