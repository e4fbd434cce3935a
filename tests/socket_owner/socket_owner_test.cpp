// The owner of the other end of real loopback connections: our own, another
// user's (a child running as nobody), not yet accepted, and nothing at all,
// read through sock_diag and through /proc/net/tcp.

#include "socket_owner/socket_owner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/loopback.h"
#include "support/other_user.h"

namespace tessarin {
namespace {

using namespace std::chrono_literals;
using socket_owner::Reader;
using socket_owner::Verdict;
using testing::connect_to;
using testing::listen_on;
using testing::OtherUser;
using testing::port_of;

// The parameterised tests run once with each reader and expect the same verdicts from both. They
// open real sockets, take a connection's two ends from a descriptor with connection_of(), and ask
// check_remote() who holds the far end, or check_listener() who holds a listening port. The tests
// with another user fork a child under a different uid, which needs root, and are skipped without
// it. The last test covers input that names no connection.
class SocketOwnerTest : public ::testing::TestWithParam<Reader> {};

TEST_P(SocketOwnerTest, OwnConnectionFromBothEnds) {
    int listener = listen_on();
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(socket_owner::check_listener("127.0.0.1", port_of(listener), GetParam()).is_ours());

    int client = connect_to(port_of(listener));
    ASSERT_GE(client, 0);
    auto from_client = socket_owner::connection_of(client);
    ASSERT_TRUE(from_client);
    EXPECT_EQ(from_client->remote_address, "127.0.0.1");
    EXPECT_EQ(from_client->remote_port, port_of(listener));

    // Not accepted yet: no owner without waiting, ours once the accept comes.
    EXPECT_EQ(socket_owner::check_remote(*from_client, 0ms, GetParam()).kind, Verdict::not_held);
    int server = -1;
    // The accept comes 100 ms into a wait of up to 5000 ms, so the check must look again after a
    // first look finds no owner. The join comes before server is read and before any assertion
    // that could leave the test.
    std::thread late_accept([&] {
        std::this_thread::sleep_for(100ms);
        server = ::accept(listener, nullptr, nullptr);
    });
    Verdict v = socket_owner::check_remote(*from_client, 5000ms, GetParam());
    late_accept.join();
    EXPECT_TRUE(v.is_ours()) << v.description;

    auto from_server = socket_owner::connection_of(server);
    ASSERT_TRUE(from_server);
    // The two ends mirror each other: the server's remote port is the client's local one.
    EXPECT_EQ(from_server->remote_port, from_client->local_port);
    v = socket_owner::check_remote(*from_server, 0ms, GetParam());
    EXPECT_TRUE(v.is_ours()) << v.description;

    // Closed: nobody holds the far end any more.
    ::close(client);
    // Only ownership is denied here; which other verdict comes back is left open.
    EXPECT_FALSE(socket_owner::check_remote(*from_server, 0ms, GetParam()).is_ours());
    ::close(server);
    ::close(listener);
    EXPECT_EQ(socket_owner::check_listener("127.0.0.1", port_of(listener), GetParam()).kind, Verdict::not_held);
}

TEST_P(SocketOwnerTest, AnotherUsersServerIsKnownAtOnce) {
    if (!OtherUser::available()) GTEST_SKIP() << "needs root to run a child as nobody";
    // It listens and never accepts: the listener alone gives it away.
    OtherUser squatter([](const auto& report) {
        int fd = listen_on();
        report(std::to_string(port_of(fd)));
        ::pause();
    });
    const auto port = static_cast<uint16_t>(std::stoi(squatter.next_line()));
    Verdict l = socket_owner::check_listener("127.0.0.1", port, GetParam());
    EXPECT_EQ(l.kind, Verdict::other_user);
    EXPECT_EQ(l.uid, testing::OTHER_UID);

    // Connecting succeeds without an accept, because the kernel completes the handshake for a
    // connection in the listener's queue.
    int client = connect_to(port);
    ASSERT_GE(client, 0);
    const auto start = std::chrono::steady_clock::now();
    Verdict v = socket_owner::check_remote(*socket_owner::connection_of(client), 5000ms, GetParam());
    EXPECT_EQ(v.kind, Verdict::other_user) << v.description;
    EXPECT_EQ(v.uid, testing::OTHER_UID);
    EXPECT_NE(v.description.find("65534"), std::string::npos) << v.description;
    // The check may wait 5000 ms but must answer in under 2000 ms: a listener of another user
    // settles the matter, with no accept to wait for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    ::close(client);
}

// The roles are swapped: the child is the client, and the server's end asks who is calling.
TEST_P(SocketOwnerTest, AnotherUsersClientIsKnown) {
    if (!OtherUser::available()) GTEST_SKIP() << "needs root to run a child as nobody";
    int listener = listen_on();
    const uint16_t port = port_of(listener);
    OtherUser caller([port](const auto& report) {
        int fd = connect_to(port);
        report(fd >= 0 ? "connected" : "failed");
        ::pause();
    });
    // Waiting for this line also protects the accept below, which would block for good if the
    // child had failed to connect.
    ASSERT_EQ(caller.next_line(), "connected");
    int server = ::accept(listener, nullptr, nullptr);
    Verdict v = socket_owner::check_remote(*socket_owner::connection_of(server), 0ms, GetParam());
    EXPECT_EQ(v.kind, Verdict::other_user) << v.description;
    EXPECT_EQ(v.uid, testing::OTHER_UID);
    ::close(server);
    ::close(listener);
}

// Names the instances after the reader, as gtest allows only letters, digits and underscores in
// such a suffix.
INSTANTIATE_TEST_SUITE_P(Readers, SocketOwnerTest, ::testing::Values(Reader::netlink_first, Reader::proc_files),
                         [](const auto& info) {
                             return info.param == Reader::netlink_first ? "sock_diag" : "proc_files";
                         });

// Addresses that cannot be parsed give unreadable, not not_held, so a failed look is never
// reported as a socket without an owner.
TEST(SocketOwner, NotAConnection) {
    EXPECT_FALSE(socket_owner::connection_of(-1));
    EXPECT_EQ(socket_owner::check_remote({"x", 1, "y", 2}).kind, Verdict::unreadable);
    EXPECT_EQ(socket_owner::check_listener("no address", 1).kind, Verdict::unreadable);
}

}  // namespace
}  // namespace tessarin
