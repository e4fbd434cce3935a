// The service at the wire: access checks on raw requests, body limits, and the
// WebSocket event stream (order, after-commit, slow listeners). The only test
// file that compiles Beast.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_link/client.h"
#include "contract/events.h"
#include "support/other_user.h"
#include "support/raw_http.h"
#include "support/test_service.h"

namespace tessarin {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;
using testing::RawResponse;
using testing::WebSocketListener;
using testing::raw_request;

// Builds the raw text of a GET. Every line in `headers` must bring its own CRLF, because the
// Connection line is glued straight on. With a handshake's "Connection: Upgrade" the request then
// carries two Connection fields, which HTTP reads as one list.
std::string get_with(const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
}

// The members are initialized in this order, and both `client` and `port` ask `service`, so it has
// to stay first. GoogleTest builds a new fixture for each test, which is why the tests can count
// stored clips and tags from zero.
class WireTest : public ::testing::Test {
protected:
    testing::TestService service;
    Client client = service.client();
    std::string port = std::to_string(service.port());
};

TEST_F(WireTest, AccessChecks) {
    // The handshake fields without Host or Origin, so that the WebSocket rows differ only in host,
    // origin and path.
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // The rows share one service, so an accepted write stays visible to the check after the loop:
    // the row "JSON with charset" is the only one that creates a tag, and that is the single tag
    // counted there.
    static const struct {
        const char* name;
        std::string request;
        unsigned status;
    } cases[] = {
        {"Host 127.0.0.1:port", get_with("/health", "Host: 127.0.0.1:" + port + "\r\n"), 200},
        {"Host localhost:8001", get_with("/health", "Host: localhost:8001\r\n"), 200},
        {"Host localhost", get_with("/health", "Host: localhost\r\n"), 200},
        {"Host [::1]:port", get_with("/health", "Host: [::1]:" + port + "\r\n"), 200},
        {"Host [::1]", get_with("/health", "Host: [::1]\r\n"), 200},
        {"Origin present", get_with("/health", "Host: localhost\r\nOrigin: http://evil.com\r\n"), 403},
        {"Origin null", get_with("/clips/", "Host: localhost\r\nOrigin: null\r\n"), 403},
        {"Host evil.com", get_with("/health", "Host: evil.com\r\n"), 403},
        {"Host evil.com:8001", get_with("/clips/", "Host: evil.com:8001\r\n"), 403},
        {"Host localhost.evil.com", get_with("/health", "Host: localhost.evil.com\r\n"), 403},
        {"Host 127.0.0.1.nip.io", get_with("/health", "Host: 127.0.0.1.nip.io\r\n"), 403},
        {"Host with bad port", get_with("/health", "Host: localhost:80x\r\n"), 403},
        {"Host missing", "GET /health HTTP/1.0\r\n\r\n", 403},
        {"Host twice", get_with("/health", "Host: localhost\r\nHost: evil.com\r\n"), 403},
        {"WebSocket with Origin", get_with("/ws", "Host: localhost\r\nOrigin: http://evil.com\r\n" + upgrade), 403},
        {"WebSocket from evil host", get_with("/ws", "Host: evil.com\r\n" + upgrade), 403},
        {"WebSocket elsewhere", get_with("/clips/", "Host: localhost\r\n" + upgrade), 404},
        {"WebSocket accepted", get_with("/ws", "Host: localhost:" + port + "\r\n" + upgrade), 101},
        {"body without Content-Type",
         "POST /clips/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", 415},
        {"body as text/plain",
         "POST /tags/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
         "Connection: close\r\n\r\n{}", 415},
        {"JSON with charset",
         "POST /tags/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: Application/JSON; charset=utf-8\r\n"
         "Content-Length: 14\r\nConnection: close\r\n\r\n{\"name\": \"cs\"}", 201},
        {"not HTTP", "HELLO\r\n\r\n", 400},
    };
    for (const auto& tc : cases) {
        RawResponse r = raw_request(service.port(), tc.request);
        EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
        // Only refusals promise a JSON body with a text `detail`; the 200, 201 and 101 rows are
        // checked by status alone.
        if (tc.status >= 400) {
            // Parsing without exceptions gives a discarded value for a body that is not JSON. The
            // `is_object()` test must come first, since indexing such a value by key would throw
            // instead of failing the expectation.
            json j = json::parse(r.body, nullptr, false);
            EXPECT_TRUE(j.is_object() && j["detail"].is_string()) << tc.name << ": " << r.body;
        }
    }
    // Nothing was stored by the refused write.
    EXPECT_EQ(client.list_tags().items.size(), 1u);
}

// Content-Length is taken from the body's size in bytes, so rows with very long or deliberately
// malformed JSON still arrive as complete requests, and the status reflects the body and not its
// framing.
std::string post_json(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Checks that each kind of refusal has its own status and still answers in JSON: 400 for what
// can't be parsed, 422 for JSON of the wrong shape, 405 and 426 together with the header that
// names what is accepted.
TEST_F(WireTest, ContractAnswersFollowTheErrorRules) {
    const std::string upgrade_head = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // nested(3) gives "[[[]]]". At 64 levels the text parses and is refused as 422, an array being
    // no tag; at 65 the parser itself gives up, hence 400.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The handshake key must be base64 of exactly 16 bytes, which takes 24 characters. The bad
    // keys miss this in different ways: 22 '!' and "==" have the length but not the alphabet, 23
    // 'A' and "=" decode to 6 * 3 - 1 = 17 bytes, and 20 'A' to 5 * 3 = 15.
    static const struct {
        const char* name;
        std::string request;
        unsigned status;
        const char* header;  // one that must come with the answer, "name: value"
    } cases[] = {
        {"number that overflows", post_json("/clips/", R"({"title":"t","content":"c","tag_ids":[1e999999]})"), 400, ""},
        {"100,000 digits", post_json("/clips/", R"({"title":"t","content":"c","tag_ids":[)" + std::string(100000, '9') + "]}"), 400, ""},
        {"NUL in the search", get_with("/clips/?tagged_only=true&search=a%00b", "Host: localhost\r\n"), 400, ""},
        {"64 levels parse", post_json("/tags/", nested(64)), 422, ""},
        {"65 levels do not", post_json("/tags/", nested(65)), 400, ""},
        {"POST /ws", "POST /ws HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405, "Allow: GET"},
        {"GET /ws without an upgrade", get_with("/ws", "Host: localhost\r\n"), 400, ""},
        {"handshake without a key", get_with("/ws", "Host: localhost\r\n" + upgrade_head + "Sec-WebSocket-Version: 13\r\n"), 400, ""},
        {"handshake of another version", get_with("/ws/", "Host: localhost\r\n" + upgrade_head + key + "Sec-WebSocket-Version: 12\r\n"), 426, "Sec-WebSocket-Version: 13"},
        {"handshake with a bad key", get_with("/ws", "Host: localhost\r\n" + upgrade_head + "Sec-WebSocket-Key: " + std::string(40, 'k') + "\r\nSec-WebSocket-Version: 13\r\n"), 400, ""},
        {"handshake with a key of 24 characters that is not base64", get_with("/ws", "Host: localhost\r\n" + upgrade_head + "Sec-WebSocket-Key: " + std::string(22, '!') + "==\r\nSec-WebSocket-Version: 13\r\n"), 400, ""},
        {"handshake with the base64 of 17 bytes", get_with("/ws", "Host: localhost\r\n" + upgrade_head + "Sec-WebSocket-Key: " + std::string(23, 'A') + "=\r\nSec-WebSocket-Version: 13\r\n"), 400, ""},
        {"handshake with the base64 of 15 bytes", get_with("/ws", "Host: localhost\r\n" + upgrade_head + "Sec-WebSocket-Key: " + std::string(20, 'A') + "\r\nSec-WebSocket-Version: 13\r\n"), 400, ""},
    };
    for (const auto& tc : cases) {
        RawResponse r = raw_request(service.port(), tc.request);
        EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
        json j = json::parse(r.body, nullptr, false);
        EXPECT_TRUE(j.is_object() && j["detail"].is_string()) << tc.name << ": " << r.body;
        EXPECT_EQ(std::string(r.headers[http::field::content_type]), "application/json") << tc.name;
        std::string_view h = tc.header;
        // An empty `header` means the row expects no particular one. Otherwise the text is split
        // at ": ", so "Allow: GET" gives the name "Allow" and, two characters past the colon, the
        // value "GET".
        if (!h.empty()) {
            size_t colon = h.find(": ");
            std::string name(h.substr(0, colon));
            EXPECT_EQ(std::string(r.headers[name]), h.substr(colon + 2)) << tc.name;
        }
    }
    // The refused clip posts left nothing behind, and the service still answers after all the
    // malformed requests.
    EXPECT_TRUE(client.list_clips({}).items.empty());
    EXPECT_TRUE(client.health());
}

// Plays the client's side of "Expect: 100-continue" by hand: headers first, the body only after
// the interim answer. A plain socket is used so that the test decides when the body leaves.
TEST_F(WireTest, ExpectContinueGetsTheGoAhead) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), service.port()});
    const std::string body = R"({"title":"later","content":"sent after 100"})";
    // Only the headers go out here. A service that waited for the body before answering would
    // leave the next read hanging.
    net::write(socket, net::buffer("POST /clips/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                   "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    std::string head;
    // read_until may take in more than the delimiter. The comparison is with the whole of `head`,
    // so anything sent along with the interim answer would fail it too.
    net::read_until(socket, net::dynamic_buffer(head), "\r\n\r\n");
    EXPECT_EQ(head, "HTTP/1.1 100 Continue\r\n\r\n");
    net::write(socket, net::buffer(body));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 201u) << res.body();
    EXPECT_EQ(client.list_clips({}).items.size(), 1u);

    // Too large to take: the final answer at once, and no go-ahead.
    tcp::socket big(ioc);
    big.connect({net::ip::make_address("127.0.0.1"), service.port()});
    net::write(big, net::buffer("POST /clips/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                "Expect: 100-continue\r\nContent-Length: 999999999\r\n\r\n"));
    beast::flat_buffer big_buffer;
    http::response<http::string_body> refused;
    // None of the announced 999999999 bytes is ever sent, so this read can only finish if the
    // service judges by Content-Length alone. Beast would also hand over an interim 100 as the
    // response, so the status check proves that none came first.
    http::read(big, big_buffer, refused);
    EXPECT_EQ(refused.result_int(), 413u);
}

TEST_F(WireTest, AnotherUsersConnectionIsClosedWithoutAnAnswer) {
    if (!testing::OtherUser::available()) GTEST_SKIP() << "needs root to run a child as nobody";
    // Hides the fixture's string of the same name; the lambda below takes this number by value and
    // needs nothing else from the fixture.
    const uint16_t port = service.port();
    // Connected before the other user's attempts, so that the event at the end shows an existing
    // listener was not disturbed by them.
    WebSocketListener listener(port);
    // As nobody: a request and a WebSocket handshake; report what came back.
    testing::OtherUser other([port](const auto& report) {
        for (const std::string& request :
             {get_with("/clips/", "Host: localhost\r\n"),
              get_with("/ws", "Host: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")}) {
            net::io_context ioc;
            tcp::socket socket(ioc);
            beast::error_code ec;
            socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
            // A failed connect is reported in different words, so it can't pass for the expected
            // "0 bytes": the connection has to be accepted first and then closed.
            if (ec) {
                report("no connection");
                continue;
            }
            // The error is ignored on purpose, as the service may already have closed the
            // connection. What counts is how much the read below brings back.
            net::write(socket, net::buffer(request), ec);
            std::string answer;
            // Without a completion condition this reads until end-of-file or an error, so `answer`
            // holds whatever the service sent before closing, and its size must be 0.
            net::read(socket, net::dynamic_buffer(answer), ec);
            report(std::to_string(answer.size()) + " bytes");
        }
    });
    // The child reports one line per request, so the two lines stand for the GET and the
    // handshake, in that order.
    EXPECT_EQ(other.next_line(), "0 bytes");
    EXPECT_EQ(other.next_line(), "0 bytes");
    // Our own user is served as before, events included.
    ASSERT_TRUE(client.create_clip("still ours").ok());
    EXPECT_EQ(listener.next()["event"], "clip_created");
}

TEST_F(WireTest, BodyOverLimitIs413AndStoresNothing) {
    // The text alone is one byte over 16 MiB, so the form is too large whatever `create_form_body`
    // wraps around it. The accepted body further down leaves 200 bytes for that wrapping.
    std::string big = create_form_body(std::string(16 * 1024 * 1024 + 1, 'x'));
    auto r = client.request("POST", "/clips/", big, Millis(20000));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(describe_error_status(r->status, r->body), "HTTP 413: request body larger than 16 MiB");
    // A body just under the limit is fine, and the service still serves.
    std::string fits = create_form_body(std::string(16 * 1024 * 1024 - 200, 'y'));
    auto ok = client.request("POST", "/clips/", fits, Millis(20000));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->status, 201);
    // One clip, the one that fits; had the refused body been stored there would be two.
    EXPECT_EQ(client.list_clips({}).items.size(), 1u);
}

TEST_F(WireTest, EventsFollowCommitsInOrder) {
    // The listener has to be connected before the first write, or that write's event could go out
    // with nobody there to receive it.
    WebSocketListener listener(service.port());
    WriteResult created = client.create_clip("first capture");
    ASSERT_TRUE(created.ok()) << created.error;

    json e = listener.next();
    EXPECT_EQ(e["event"], "clip_created");
    auto clip = Clip::from_json(e["data"]);
    ASSERT_TRUE(clip.ok()) << clip.error();
    EXPECT_EQ(clip->to_json(), created.clip->to_json());
    // The change is stored by the time the event arrives.
    auto read = client.get_clip(clip->id);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->to_json(), clip->to_json());

    // Writes from another thread, back to back: events come in commit order.
    std::thread writer([&] {
        // Each turn makes two commits, an update and a create, so the reader below expects 40
        // events in strict pairs, followed by the tag and the focus. Until the join the main
        // thread uses only `listener` and leaves `client` to this thread.
        for (int i = 0; i < 20; ++i) {
            client.modify_clip(clip->id, [i](ClipPayload& p) { p.title = "title " + std::to_string(i); });
            client.create_clip("clip " + std::to_string(i));
        }
        client.create_tag({"made", "#3fb950"});
        client.focus();
    });
    int64_t last_created = clip->id;
    for (int i = 0; i < 20; ++i) {
        json u = listener.next();
        EXPECT_EQ(u["event"], "clip_updated");
        EXPECT_EQ(u["data"]["title"], "title " + std::to_string(i));
        json c = listener.next();
        EXPECT_EQ(c["event"], "clip_created");
        EXPECT_EQ(c["data"]["content"], "clip " + std::to_string(i));
        // Ids must grow from event to event, so two creates announced in the wrong order would
        // show here as well as in the content.
        EXPECT_GT(c["data"]["id"].get<int64_t>(), last_created);
        last_created = c["data"]["id"];
    }
    json made = listener.next();
    EXPECT_EQ(made["event"], "tag_created");
    EXPECT_EQ(made["data"]["name"], "made");
    EXPECT_EQ(listener.next()["event"], "focus_gui");
    writer.join();
}

TEST_F(WireTest, RefusedWritesSendNoEvent) {
    WebSocketListener listener(service.port());
    EXPECT_FALSE(client.update_clip(424242, ClipPayload{"t", "c", "text", {}, {}, {}}).ok());
    EXPECT_FALSE(client.request("POST", "/clips/", std::string("{bad"), Millis(3000))->status < 400);
    // The focus event serves as a marker. Events arrive in order, so if either refused write had
    // announced something, that would be read below in place of "focus_gui", and there is no need
    // to wait for silence.
    client.focus();
    EXPECT_EQ(listener.next()["event"], "focus_gui");
}

// POST /focus takes no body as ever, or an object that may carry the asking
// start's token, which its event passes on; a refused body announces nothing.
TEST_F(WireTest, FocusCarriesAnActivationToken) {
    WebSocketListener listener(service.port());
    // Exactly at the limit and still valid; the last row of the table has one character more and
    // is refused.
    const std::string longest(ACTIVATION_TOKEN_LIMIT, 't');
    // The accepted rows show that unknown keys are ignored and that a space and '~', the two ends
    // of printable ASCII, are allowed. A line break, an accented letter, an empty text and null
    // are refused.
    const struct {
        std::optional<std::string> body;
        long status;
        json data;  // the event's, when accepted
    } cases[] = {
        {std::nullopt, 200, json::object()},
        {"{}", 200, json::object()},
        {R"({"other":1})", 200, json::object()},
        {R"({"activation_token":"openbox-12-host-tessarin-0_TIME4711"})", 200,
         {{"activation_token", "openbox-12-host-tessarin-0_TIME4711"}}},
        {R"({"activation_token":"a b ~"})", 200, {{"activation_token", "a b ~"}}},
        {"not json", 400, nullptr},
        {"[]", 422, nullptr},
        {R"({"activation_token":5})", 422, nullptr},
        {R"({"activation_token":null})", 422, nullptr},
        {R"({"activation_token":""})", 422, nullptr},
        {R"({"activation_token":"line\nbreak"})", 422, nullptr},
        {R"({"activation_token":"caf\u00e9"})", 422, nullptr},
        {R"({"activation_token":")" + std::string(ACTIVATION_TOKEN_LIMIT + 1, 't') + "\"}", 422, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body.value_or("(none)"));
        auto r = client.request("POST", "/focus", tc.body, Millis(5000));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, tc.status) << r->body;
        // A refused row reads nothing from the listener. A stray event would therefore be taken
        // for that of a later focus, whose data would not match.
        if (tc.status != 200) {
            EXPECT_TRUE(json::parse(r->body, nullptr, false)["detail"].is_string()) << r->body;
            continue;
        }
        EXPECT_EQ(json::parse(r->body), json({{"status", "ok"}}));
        const json e = listener.next();
        EXPECT_EQ(e["event"], "focus_gui");
        EXPECT_EQ(e["data"], tc.data);
    }
    // The client's own call: a valid token goes along, any other is left out.
    client.focus(Millis(5000), longest);
    EXPECT_EQ(listener.next()["data"], json({{"activation_token", longest}}));
    client.focus(Millis(5000), "bad\ttoken");
    EXPECT_EQ(listener.next()["data"], json::object());
}

// An import is announced once per request, not as one capture per clip; an
// import that adds nothing, or is refused, announces nothing.
TEST_F(WireTest, ImportAnnouncesOnceAndNeverAsCaptures) {
    WebSocketListener listener(service.port());
    const std::string document = R"({"format":"tessarin-export","version":1,"tags":[{"name":"T"}],"clips":[
{"uid":"one","title":"1","content":"a","created_at":"2024-01-01T00:00:00"},
{"uid":"two","title":"2","content":"b","created_at":"2024-01-01T00:00:01","tags":[{"name":"T"}]},
{"uid":"three","title":"3","content":"c","created_at":"2024-01-01T00:00:02"}]})";
    auto first = client.request("POST", "/import", document, Millis(5000));
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->status, 200);
    // The tag "T" stands in the document's own list and again on the second clip, yet it is
    // created once.
    EXPECT_EQ(json::parse(first->body), json::parse(R"({"added":3,"skipped":0,"tags_created":1})"));
    json e = listener.next();
    EXPECT_EQ(e["event"], "clips_imported");
    EXPECT_EQ(e["data"]["added"], 3);
    EXPECT_EQ(client.list_clips({}).items.size(), 3u);

    auto again = client.request("POST", "/import", document, Millis(5000));
    ASSERT_TRUE(again.ok()) << again.error();
    // The same document again: all three clips are already there, so they count as skipped and the
    // tag is not created a second time.
    EXPECT_EQ(json::parse(again->body), json::parse(R"({"added":0,"skipped":3,"tags_created":0})"));
    // Well-formed JSON with a version the service doesn't know gives 422 and a message that says
    // so; the cut-off document after it isn't JSON at all and gives 400.
    auto bad = client.request("POST", "/import", std::string(R"({"format":"tessarin-export","version":2,"clips":[]})"),
                              Millis(5000));
    ASSERT_TRUE(bad.ok()) << bad.error();
    EXPECT_EQ(bad->status, 422);
    EXPECT_NE(json::parse(bad->body)["detail"].get<std::string>().find("newer"), std::string::npos) << bad->body;
    auto broken = client.request("POST", "/import", std::string(R"({"format":)"), Millis(5000));
    EXPECT_EQ(broken->status, 400);
    EXPECT_EQ(client.request("GET", "/import", std::nullopt, Millis(5000))->status, 405);
    // Marks the end as in RefusedWritesSendNoEvent: the repeated import, the two refused ones and
    // the GET must all have left the stream empty.
    client.focus();
    EXPECT_EQ(listener.next()["event"], "focus_gui");
}

TEST_F(WireTest, ListenerThatNeverReadsIsDropped) {
    // A listener with a tiny receive window that never reads.
    net::io_context ioc;
    tcp::socket stalled(ioc);
    // Opened by hand because the receive buffer has to be set before connecting, when TCP settles
    // the window; connect then uses the open socket as it is.
    stalled.open(tcp::v4());
    stalled.set_option(net::socket_base::receive_buffer_size(4096));
    stalled.connect({net::ip::make_address("127.0.0.1"), service.port()});
    const std::string handshake =
        "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    net::write(stalled, net::buffer(handshake));
    std::string head;
    beast::error_code ec;
    // The handshake's answer is the last thing read from this socket until all the clips are
    // written. It proves that the service took the connection on as a listener.
    net::read_until(stalled, net::dynamic_buffer(head), "\r\n\r\n", ec);
    ASSERT_NE(head.find("101"), std::string::npos) << head;

    // A listener that keeps reading gets every event meanwhile.
    WebSocketListener reader(service.port());
    const std::string text(1024 * 1024, 'z');
    const int count = 80;  // far more than the stalled listener's queue and buffers hold
    std::vector<json> received;
    // Reads in its own thread while the clips are created; otherwise this listener would fall
    // behind just like the stalled one. `received` belongs to that thread until the join.
    std::thread reading([&] {
        for (int i = 0; i < count; ++i) received.push_back(reader.next());
    });
    // 80 clips of 1 MiB each make some 80 MiB of events. The number at the end of each text lets
    // the loop below check that none is missing or out of order.
    for (int i = 0; i < count; ++i) {
        WriteResult w = client.create_clip(text + std::to_string(i));
        ASSERT_TRUE(w.ok()) << i << ": " << w.error;  // HTTP keeps answering
        EXPECT_TRUE(client.health());
    }
    reading.join();
    ASSERT_EQ(received.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(received[i]["event"], "clip_created");
        EXPECT_EQ(received[i]["data"]["content"], text + std::to_string(i));
    }
    // The stalled one was closed: reading it now ends in end-of-file, well
    // short of everything that was sent.
    size_t total = 0;
    std::vector<char> chunk(1 << 16);
    // Drains what the system had already buffered for this socket; the error that ends the loop
    // tells how the connection was closed. Either end-of-file or a reset will do, since unsent
    // data may turn a close into a reset.
    for (;;) {
        size_t n = stalled.read_some(net::buffer(chunk), ec);
        total += n;
        if (ec) break;
    }
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
    EXPECT_LT(total, static_cast<size_t>(count) * text.size());
}

TEST_F(WireTest, ListenersKeepUpWithManyWriters) {
    // 25 writers at once and a listener that only reads: it gets every event,
    // each writer's in the order written, and is never dropped.
    WebSocketListener listener(service.port());
    // 25 * 80 = 2000 events in all.
    constexpr int writers = 25, each = 80;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            // Each writer has its own client, so the creates really run side by side and don't
            // queue behind one connection.
            Client c(service.port());
            for (int i = 0; i < each; ++i)
                if (!c.create_clip(std::to_string(w) + " " + std::to_string(i)).ok()) ++failures;
        });
    // The number expected next from each writer. Commits of different writers may mix freely, so
    // order is checked per writer: "7 12" is right only if writer 7's last event was 11.
    std::vector<int> next(writers, 0);
    int received = 0;
    for (; received < writers * each; ++received) {
        json e = listener.next();
        // Leaving early keeps the count so far, and the comparison after the joins then shows how
        // many events arrived.
        if (e.is_discarded()) break;  // dropped
        ASSERT_EQ(e["event"], "clip_created");
        int w = 0, i = 0;
        std::sscanf(e["data"]["content"].get<std::string>().c_str(), "%d %d", &w, &i);
        EXPECT_EQ(i, next[w]++) << "writer " << w;
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(received, writers * each);
    EXPECT_EQ(failures, 0);
}

TEST_F(WireTest, LongAnswersStreamTheSameBody) {
    // Over 64 KiB: sent in chunks, the body as it always was. One clip holds
    // control bytes, each escaped to six, across the parts.
    std::vector<int64_t> ids;
    // 90,000 bytes of text, enough to pass 64 KiB without the big clip. The letters change from
    // clip to clip, so parts in the wrong order would not compare equal.
    for (int i = 0; i < 90; ++i) ids.push_back(client.create_clip(std::string(1000, 'a' + i % 26)).clip->id);
    // 200 KiB of control bytes become about 1.2 MB of escapes in JSON, far longer than one part.
    // "end" shows that the tail after them survives.
    ids.push_back(client.create_clip(std::string(200 * 1024, '\x01') + "end").clip->id);
    // The expected list is put together from the single-clip answers, in reverse because the list
    // puts the newest first. The comparison is byte for byte, so key order and spacing must agree
    // too.
    std::string expected = "[";
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        if (expected.size() > 1) expected += ',';
        expected += client.request("GET", "/clips/" + std::to_string(*it), std::nullopt, Millis(5000))->body;
    }
    expected += ']';
    RawResponse chunked = testing::http_call(service.port(), "GET", "/clips/");
    EXPECT_EQ(chunked.status, 200u);
    EXPECT_TRUE(chunked.chunked);
    EXPECT_EQ(chunked.body, expected);
    // HTTP/1.0 knows no chunked encoding, so the same long body has to arrive without it.
    RawResponse old_http = testing::http_call(service.port(), "GET", "/clips/", "", "", "HTTP/1.0");
    EXPECT_FALSE(old_http.chunked);
    EXPECT_EQ(old_http.body, expected);
    // A short answer keeps its length.
    RawResponse small = testing::http_call(service.port(), "GET", "/clips/?tagged_only=true");
    // None of the clips has a tag, so the filter leaves an empty list, too short to be streamed.
    EXPECT_FALSE(small.chunked);
    EXPECT_EQ(small.body, "[]");
    // Keep-alive goes on after a streamed answer.
    auto again = client.list_clips({});
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(again.items.size(), ids.size());
    auto second = client.list_clips({});
    EXPECT_EQ(second.items.size(), ids.size());

    // A history of large versions streams too.
    const Clip oldest = again.items.back();
    ClipPayload p = *ClipPayload::from_clip(oldest);
    // Four updates and the original text make the five versions expected below. Each text ends in
    // its own number, so the first entry can be recognized as the latest update.
    for (int v = 0; v < 4; ++v) {
        p.content = std::string(100 * 1024, 'v') + std::to_string(v);
        ASSERT_TRUE(client.update_clip(oldest.id, p).ok());
    }
    RawResponse history =
        testing::http_call(service.port(), "GET", "/clips/" + std::to_string(oldest.id) + "/versions");
    EXPECT_TRUE(history.chunked);
    json versions = json::parse(history.body);
    ASSERT_EQ(versions.size(), 5u);
    EXPECT_EQ(versions[0]["content"], p.content);
}

}  // namespace
}  // namespace tessarin
