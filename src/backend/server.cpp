// The transport of the service: Boost.Beast HTTP/1.1 with keep-alive and the
// WebSocket event stream on one port, served by one io thread. Requests run to
// completion on that thread (SQLite calls included), so events leave in commit
// order without any locking. The only translation unit that sees Asio.

#include "backend/service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <malloc.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "backend/api.h"
#include "backend/store.h"
#include "socket_owner/socket_owner.h"

namespace tessarin::backend {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto READ_TIMEOUT = std::chrono::seconds(30);
constexpr auto DRAIN_TIMEOUT = std::chrono::seconds(5);
constexpr size_t DRAIN_LIMIT = 64 * 1024 * 1024;
constexpr size_t HEADER_LIMIT = 16 * 1024;
constexpr size_t TRIM_AFTER = 4 * 1024 * 1024;
// A listener that falls this far behind is dropped rather than buffered.
constexpr size_t QUEUE_MESSAGES = 1024;
constexpr size_t QUEUE_BYTES = 32 * 1024 * 1024;

// Whole lines on standard error, next to the launcher's "Backend error" line.
void print_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void print_failure(const std::string& line) { print_line("[Tessarin] Backend error: " + line); }

}  // namespace

class WebSocketSession;

// The service's state; Service::Impl is this under its private name.
struct Server {
    // Constant after open().
    ServiceOptions options;
    std::unique_ptr<Store> store;
    std::unique_ptr<Api> api;
    uint16_t port = 0;

    // io thread only. Declared before the io_context: sessions leave this set
    // in their destructors, which may run while the io_context is destroyed.
    std::unordered_set<WebSocketSession*> listeners;

    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer accept_retry{ioc};

    // Between run()/stop() callers.
    std::mutex mutex;
    std::condition_variable run_ended;
    bool running = false;
    bool stopped = false;
    std::thread::id run_thread;
    std::thread thread;

    void accept();
    void broadcast(std::vector<std::string>& events);
};

// One event listener. Never reads anything but control frames; its sends are
// queued and bounded.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(tcp::socket socket, Server& impl) : ws_(std::move(socket)), impl_(impl) {}
    ~WebSocketSession() { impl_.listeners.erase(this); }

    void run(http::request<http::string_body> request) {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(64 * 1024);
        // A refused handshake is answered like every other error: {"detail"}.
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            if (res.result() == http::status::switching_protocols) return;
            std::string detail = res.body().empty() ? std::string(res.reason()) : std::move(res.body());
            res.set(http::field::content_type, "application/json");
            res.body() = error_reply(res.result_int(), detail).body;
            res.prepare_payload();
        }));
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void send(const std::shared_ptr<const std::string>& message) {
        if (dropped_) return;
        // One message always fits, however large, so that a big clip alone
        // never costs a listener its connection.
        if (queue_.size() >= QUEUE_MESSAGES ||
            (!queue_.empty() && queued_bytes_ + message->size() > QUEUE_BYTES)) {
            drop();
            return;
        }
        queue_.push_back(message);
        queued_bytes_ += message->size();
        if (queue_.size() == 1) write_next();
    }

private:
    void on_accept(beast::error_code ec) {
        if (ec) return;
        impl_.listeners.insert(this);
        read_next();
    }

    void read_next() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->drop();
                return;
            }
            self->buffer_.consume(self->buffer_.size());
            self->read_next();
        });
    }

    void write_next() {
        ws_.text(true);
        ws_.async_write(net::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->drop();
                return;
            }
            self->queued_bytes_ -= self->queue_.front()->size();
            self->queue_.pop_front();
            if (!self->queue_.empty() && !self->dropped_) self->write_next();
        });
    }

    void drop() {
        if (dropped_) return;
        dropped_ = true;
        impl_.listeners.erase(this);
        beast::get_lowest_layer(ws_).close();
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    size_t queued_bytes_ = 0;
    bool dropped_ = false;
    Server& impl_;
};

// One HTTP connection: requests one after the other (keep-alive), or the
// hand-over to a WebSocketSession on an upgrade of /ws.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Server& impl) : stream_(std::move(socket)), impl_(impl) {}

    void run() { read_next(); }

private:
    using Response = http::response<http::string_body>;

    void read_next() {
        parser_.emplace();
        parser_->body_limit(BODY_LIMIT);
        parser_->header_limit(HEADER_LIMIT);
        stream_.expires_after(READ_TIMEOUT);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
    }

    // A body over the limit has already failed the header read (its length is
    // known). A client that waits for "100 Continue" before sending its body
    // gets it here.
    void on_header(beast::error_code ec) {
        if (ec || parser_->is_done()) {
            on_read(ec);
            return;
        }
        const auto& head = parser_->get();
        if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
            auto go_ahead = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            http::async_write(stream_, *go_ahead, [self = shared_from_this(), go_ahead](beast::error_code e, size_t) {
                if (!e) self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec == http::error::end_of_stream) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        if (ec == http::error::body_limit) {
            send(error_reply(413, "request body larger than 16 MiB"), 11, false, true);
            return;
        }
        if (ec == http::error::header_limit) {
            send(error_reply(400, "request headers too large"), 11, false, true);
            return;
        }
        if (ec) {
            // A parse error gets an answer; a time-out or a reset ends quietly.
            if (ec.category() == http::make_error_code(http::error::bad_target).category())
                send(error_reply(400, "malformed HTTP request"), 11, false, false);
            return;
        }

        http::request<http::string_body> req = parser_->release();
        std::optional<std::string_view> host;
        if (auto it = req.find(http::field::host); it != req.end() && req.count(http::field::host) == 1)
            host = std::string_view(it->value().data(), it->value().size());
        if (auto denied = check_access(host, req.find(http::field::origin) != req.end())) {
            send(std::move(*denied), req.version(), false, false);
            return;
        }

        if (websocket::is_upgrade(req)) {
            std::string_view target(req.target().data(), req.target().size());
            std::string_view path = target.substr(0, target.find('?'));
            if (path != "/ws" && path != "/ws/") {
                send(error_reply(404, "not found"), req.version(), false, false);
                return;
            }
            stream_.expires_never();
            std::make_shared<WebSocketSession>(stream_.release_socket(), impl_)->run(std::move(req));
            return;
        }

        ApiRequest request;
        request.method = std::string_view(req.method_string().data(), req.method_string().size());
        request.target = std::string_view(req.target().data(), req.target().size());
        if (auto it = req.find(http::field::content_type); it != req.end())
            request.content_type = std::string_view(it->value().data(), it->value().size());
        request.body = req.body();
        ApiReply reply = impl_.api->handle(request);
        impl_.broadcast(reply.events);
        send(std::move(reply), req.version(), req.keep_alive(), false);
    }

    void send(ApiReply reply, unsigned version, bool keep_alive, bool drain) {
        auto res = std::make_shared<Response>(static_cast<http::status>(reply.status), version);
        res->set(http::field::content_type, "application/json");
        if (!reply.allow.empty()) res->set(http::field::allow, reply.allow);
        res->keep_alive(keep_alive);
        res->body() = std::move(reply.body);
        res->prepare_payload();
        stream_.expires_after(READ_TIMEOUT);
        http::async_write(stream_, *res, [self = shared_from_this(), res, drain](beast::error_code ec, size_t) {
            // A large answer (a long list) leaves freed memory behind; give it back.
            if (res->body().size() > TRIM_AFTER) {
                res->body() = std::string();
                ::malloc_trim(0);
            }
            if (ec) return;
            if (res->need_eof()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                // Read what the client still sends, so that closing does not
                // reset the connection before it has read the answer.
                if (drain) self->drain(0);
                return;
            }
            self->read_next();
        });
    }

    void drain(size_t total) {
        if (total == 0) stream_.expires_after(DRAIN_TIMEOUT);
        stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this(), total](beast::error_code ec, size_t n) {
            if (ec || total + n > DRAIN_LIMIT) return;
            self->drain(total + n);
        });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::array<char, 64 * 1024> scratch_;
    Server& impl_;
};

// Asio leaves its descriptors inheritable: a browser started from the tray would
// otherwise keep the service's port after Tessarin quits.
static void close_on_exec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void Server::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors or similar: try again shortly instead of spinning.
            accept_retry.expires_after(std::chrono::milliseconds(100));
            accept_retry.async_wait([this](beast::error_code e) {
                if (!e) accept();
            });
            return;
        }
        beast::error_code ignored;
        close_on_exec(socket.native_handle());
        // Every local user shares the loopback interface: only our own user's
        // programs are served. Others are closed without a byte of answer.
        auto connection = socket_owner::connection_of(socket.native_handle());
        if (!connection || !socket_owner::check_remote(*connection).is_ours()) {
            socket.close(ignored);
            accept();
            return;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(std::move(socket), *this)->run();
        accept();
    });
}

void Server::broadcast(std::vector<std::string>& events) {
    if (events.empty() || listeners.empty()) return;
    // A send may drop its listener, which leaves the set: walk a copy.
    std::vector<WebSocketSession*> targets(listeners.begin(), listeners.end());
    for (std::string& e : events) {
        auto message = std::make_shared<const std::string>(std::move(e));
        for (WebSocketSession* s : targets)
            if (listeners.count(s)) s->send(message);
    }
}

struct Service::Impl : Server {};

Service::Service(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->port = impl_->options.port;
}

Service::~Service() { stop(); }

bool Service::open(std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    Impl& s = *impl_;
    if (s.store) {
        *error = "service already open";
        return false;
    }
    std::string db_path = s.options.db_path.empty() ? default_db_path() : s.options.db_path;
    std::string notice;
    auto store = Store::open(db_path, error, &notice);
    if (!store) return false;
    if (!notice.empty()) print_line("[Tessarin] " + notice);

    beast::error_code ec;
    auto address = net::ip::make_address(s.options.address, ec);
    if (ec) {
        *error = "invalid address " + s.options.address;
        return false;
    }
    tcp::endpoint endpoint(address, s.options.port);
    const std::string where = s.options.address + ":" + std::to_string(s.options.port);
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) close_on_exec(s.acceptor.native_handle());
    if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = "cannot listen on " + where + ": " + ec.message();
        beast::error_code ignored_ec;
        s.acceptor.close(ignored_ec);
        return false;
    }
    s.port = s.acceptor.local_endpoint(ec).port();
    s.store = std::move(store);
    s.api = std::make_unique<Api>(*s.store);
    return true;
}

uint16_t Service::port() const { return impl_->port; }

void Service::run() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopped || s.running || !s.api) return;
        s.running = true;
        s.run_thread = std::this_thread::get_id();
    }
    s.accept();
    for (;;) {
        try {
            s.ioc.run();
            break;
        } catch (const std::exception& e) {
            // Handlers do not throw by design; should one, keep serving.
            print_failure(e.what());
        }
    }
    {
        std::lock_guard lock(s.mutex);
        s.running = false;
    }
    s.run_ended.notify_all();
}

void Service::start() {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    if (s.thread.joinable() || s.stopped) return;
    s.thread = std::thread([this] { run(); });
}

void Service::stop() {
    Impl& s = *impl_;
    {
        std::unique_lock lock(s.mutex);
        s.stopped = true;
        s.ioc.stop();
        if (s.running && s.run_thread == std::this_thread::get_id()) return;  // from a handler
        if (!s.thread.joinable()) s.run_ended.wait(lock, [&] { return !s.running; });
    }
    if (s.thread.joinable()) s.thread.join();
    // Nothing runs the io_context any more: the acceptor may be touched here.
    beast::error_code ignored;
    s.acceptor.close(ignored);
}

std::string default_db_path() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : ".") + "/.local/share";
    }
    return base + "/tessarin/tessarin.db";
}

}  // namespace tessarin::backend
