/*
 * Exercises socket_answers and cut_connections_to against real Unix stream sockets made in a
 * temporary directory. Servers and clients all live in this one thread: a client's connect
 * completes once it is queued in the listener's backlog, so the tests connect first and accept
 * afterwards. Both ends of each connection stay in hand, which lets a test check what a cut does
 * to a client and that an unrelated connection survives it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"
#include "system/unique_fd.h"
#include "system/unix_socket.h"

namespace {

UniqueFd unix_socket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

sockaddr_un address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed struct and the byte held back keep the name null-terminated; a longer path is cut
    // short without an error.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    return addr;
}

// A socket bound at `path`, listening or not.
UniqueFd bound(const std::string& path, bool listening) {
    UniqueFd fd = unix_socket();
    const sockaddr_un addr = address_of(path);
    // EXPECT rather than ASSERT, because ASSERT's bare return doesn't compile in a function that
    // returns a value.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    return fd;
}

UniqueFd connected(const std::string& path) {
    UniqueFd fd = unix_socket();
    const sockaddr_un addr = address_of(path);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// Whether a connection still carries a byte from its server's end to ours.
bool carries(int ours, int theirs) {
    char byte = 'x';
    // On a cut connection MSG_NOSIGNAL turns SIGPIPE, which would kill the test program, into a
    // failed send.
    if (::send(theirs, &byte, 1, MSG_NOSIGNAL) != 1) return false;
    return ::recv(ours, &byte, 1, MSG_DONTWAIT) == 1;
}

}  // namespace

TEST(UnixSocket, AnswersOnlyOnceSomethingListens) {
    TempDir dir;
    const std::string path = dir / "server";
    EXPECT_FALSE(socket_answers(path)) << "nothing there";
    const UniqueFd made = bound(path, false);
    EXPECT_FALSE(socket_answers(path)) << "made, not listening yet";
    ::listen(made.get(), 8);
    EXPECT_TRUE(socket_answers(path));
    // The 200 added characters alone overflow sun_path, 108 bytes on Linux, however short the
    // directory's name is.
    EXPECT_FALSE(socket_answers(path + std::string(200, 'x'))) << "longer than a socket's address";
}

TEST(UnixSocket, CutsOnlyTheConnectionsToTheServerAtThePath) {
    TempDir dir;
    const std::string server_path = dir / "server", other_path = dir / "other";
    const UniqueFd server = bound(server_path, true), other = bound(other_path, true);
    const UniqueFd first = connected(server_path), second = connected(server_path), elsewhere = connected(other_path);
    const UniqueFd first_peer(::accept(server.get(), nullptr, nullptr)), second_peer(::accept(server.get(), nullptr, nullptr));
    const UniqueFd elsewhere_peer(::accept(other.get(), nullptr, nullptr));
    ASSERT_TRUE(first_peer && second_peer && elsewhere_peer);

    EXPECT_EQ(cut_connections_to(server_path), 2u);
    // A reader of a cut connection sees its end at once; the descriptor is still its owner's.
    char byte = 0;
    // 0 means end of stream; a connection still open but idle would give -1 with EAGAIN.
    EXPECT_EQ(::recv(first.get(), &byte, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(::recv(second.get(), &byte, 1, MSG_DONTWAIT), 0);
    // A closed descriptor would give -1 here; the flag is the one set by SOCK_CLOEXEC.
    EXPECT_EQ(::fcntl(first.get(), F_GETFD), FD_CLOEXEC);
    EXPECT_TRUE(carries(elsewhere.get(), elsewhere_peer.get())) << "a connection to another server was cut";
    EXPECT_EQ(cut_connections_to(dir / "nobody"), 0u);
}

TEST(UnixSocket, CutsTheConnectionsMadeThroughAnotherNameOfTheSocket) {
    TempDir dir;
    const std::string server_path = dir / "server", linked = dir / "linked";
    const std::string folder_link = dir / "folder";
    const UniqueFd server = bound(server_path, true);
    ASSERT_EQ(::link(server_path.c_str(), linked.c_str()), 0);
    ASSERT_EQ(::symlink(dir.path().c_str(), folder_link.c_str()), 0);
    const UniqueFd through_link = connected(linked), through_folder = connected(folder_link + "/server");
    const UniqueFd first_peer(::accept(server.get(), nullptr, nullptr)), second_peer(::accept(server.get(), nullptr, nullptr));
    ASSERT_TRUE(first_peer && second_peer);

    // One client connected through the hard link and the other through the symlinked folder, so a
    // count of 2 needs matching by the socket itself, not by the path's text.
    EXPECT_EQ(cut_connections_to(linked), 2u) << "by the link's name";
    char byte = 0;
    EXPECT_EQ(::recv(through_link.get(), &byte, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(::recv(through_folder.get(), &byte, 1, MSG_DONTWAIT), 0);
}
