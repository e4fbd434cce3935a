// The client talks only to a service of our own user: a port held by another
// user's program (a child running as nobody) gets nothing, while our own
// service is served as before.

#include "backend_link/client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "support/loopback.h"
#include "support/other_user.h"
#include "support/test_service.h"

namespace tessarin {
namespace {

using testing::OtherUser;

// As nobody: listens on a free loopback port, reports it, then accepts and
// reports how many bytes each connection brought (answering none).
void squat(const std::function<void(const std::string&)>& report) {
    int fd = testing::listen_on();
    if (fd < 0) return;
    report(std::to_string(testing::port_of(fd)));
    for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        size_t total = 0;
        char buffer[4096];
        for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(n);
        ::close(c);
        report(std::to_string(total));
    }
}

TEST(ClientOwner, AnotherUsersPortGetsNothing) {
    if (!OtherUser::available()) GTEST_SKIP() << "needs root to run a child as nobody";
    OtherUser squatter(squat);
    const auto port = static_cast<uint16_t>(std::stoi(squatter.next_line()));
    const Client client(port);

    HealthProbe probe = client.probe_health();
    EXPECT_FALSE(probe.ok);
    ASSERT_TRUE(probe.refusal);
    EXPECT_NE(probe.refusal->find("another user (uid 65534)"), std::string::npos) << *probe.refusal;

    WriteResult w = client.create_clip("a secret");
    EXPECT_FALSE(w.ok());
    EXPECT_NE(w.error.find("not ours"), std::string::npos) << w.error;
    client.focus();
    // Each connection closed without a byte sent.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(squatter.next_line(), "0") << i;
}

TEST(ClientOwner, OwnServiceIsServed) {
    testing::TestService service;
    HealthProbe probe = service.client().probe_health();
    EXPECT_TRUE(probe.ok);
    EXPECT_FALSE(probe.refusal);
    // "localhost" reaches it too, over IPv4.
    EXPECT_TRUE(Client(service.port(), "localhost").health());
    // A port nobody holds is an ordinary failure, not a refusal.
    probe = Client(testing::dead_port()).probe_health();
    EXPECT_FALSE(probe.ok);
    EXPECT_FALSE(probe.refusal);
}

}  // namespace
}  // namespace tessarin
