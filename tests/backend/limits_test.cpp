// What one client can hold of the service: the lengths of names and titles,
// WebSocket listeners, and connections waiting for a request.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "backend_link/client.h"
#include "support/raw_http.h"
#include "support/test_service.h"

namespace tessarin {
namespace {

using nlohmann::json;
using testing::TestService;

std::string code_points(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "é";  // two bytes each: limits count characters
    return s;
}

TEST(Limits, TagNamesAndTitles) {
    TestService service;
    const Client client = service.client();
    auto status = [&](const std::string& method, const std::string& path, const json& body) {
        auto r = client.request(method, path, body.dump(), Millis(10000));
        return r.ok() ? r->status : 0;
    };
    EXPECT_EQ(status("POST", "/tags/", {{"name", code_points(201)}}), 422);
    EXPECT_EQ(status("POST", "/tags/", {{"name", code_points(200)}}), 201);
    EXPECT_EQ(status("POST", "/clips/", {{"title", code_points(1001)}, {"content", "c"}}), 422);
    EXPECT_EQ(status("POST", "/clips/", {{"title", code_points(1000)}, {"content", "c"}}), 201);
    ASSERT_EQ(client.list_clips({}).items.size(), 1u);
    const Clip clip = client.list_clips({}).items[0];

    ClipPayload p = *ClipPayload::from_clip(clip);
    p.title = code_points(1001);
    auto r = client.update_clip(clip.id, p);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("HTTP 422"), std::string::npos) << r.error;

    // A longer title stored before the limit may be sent back unchanged, so
    // its clip stays editable. (Long enough to keep the clip out of the
    // index the raw write below does not update.)
    const std::string legacy = code_points(40000);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(service.db_path().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "UPDATE clips SET title = ? WHERE id = ?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, legacy.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, clip.id);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    auto notes = client.modify_clip(clip.id, [](ClipPayload& q) { q.notes = "still editable"; });
    ASSERT_TRUE(notes.ok()) << notes.error;
    EXPECT_EQ(notes.clip->title, legacy);
}

TEST(Limits, ListenersAreCapped) {
    TestService service;
    std::vector<std::unique_ptr<testing::WebSocketListener>> listeners;
    for (int i = 0; i < 64; ++i) listeners.push_back(std::make_unique<testing::WebSocketListener>(service.port()));
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    testing::RawResponse refused = testing::raw_request(service.port(), upgrade);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(json::parse(refused.body, nullptr, false)["detail"], "too many event listeners");
    // Every listener still gets events, and HTTP goes on.
    service.client().focus();
    EXPECT_EQ(listeners.front()->next()["event"], "focus_gui");
    EXPECT_EQ(listeners.back()->next()["event"], "focus_gui");
    EXPECT_TRUE(service.client().health());
    // One gone makes room for one more.
    listeners.pop_back();
    EXPECT_TRUE(testing::wait_until([&] { return testing::raw_request(service.port(), upgrade).status == 101; }));
}

// A TCP connection that never sends a request.
class Idle {
public:
    explicit Idle(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~Idle() { ::close(fd_); }
    // The service closed it (end of file without a byte).
    bool closed() const {
        char c;
        return ::recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
    }

private:
    int fd_;
};

TEST(Limits, LongestWaitingConnectionsMakeRoom) {
    TestService service;
    std::vector<std::unique_ptr<Idle>> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Idle>(service.port()));
    // 64 may wait; the 36 that waited longest are closed, oldest first.
    auto closed = [&] {
        size_t n = 0;
        for (auto& c : idle) n += c->closed();
        return n;
    };
    EXPECT_TRUE(testing::wait_until([&] { return closed() == 36; })) << closed();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(idle[i]->closed(), i < 36) << "connection " << i;
    // The owner's own calls are served (and push out the next-oldest idle one).
    EXPECT_TRUE(service.client().health());
    EXPECT_TRUE(service.client().create_clip("still served").ok());
}

}  // namespace
}  // namespace tessarin
