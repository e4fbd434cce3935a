// The transport of the service: Boost.Beast HTTP/1.1 with keep-alive and the
// WebSocket event stream on one port, served by one io thread that does
// nothing slow: requests are planned there and their work runs on lanes of
// their own (reads on their own connections, writes on the one writer, diffs
// with a deadline), and answers come back to it as posted handlers. The
// writer posts each commit's answer and events in commit order, and the io
// thread sends events in the order posted, so they leave in commit order
// without a lock. Large answers stream in parts, each made only once the
// previous one is on its way. The only translation unit that sees Asio.

#include "backend/service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "backend/api.h"
#include "backend/lanes.h"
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
// A listener whose unsent events pass this is dropped rather than buffered.
constexpr size_t LISTENER_BACKLOG = 32 * 1024 * 1024;

// Connections. Each costs a descriptor; the process (interface, agent, SQLite)
// keeps DESCRIPTOR_HEADROOM of its limit for everything else.
constexpr size_t MAX_LISTENERS = 64;
constexpr size_t MAX_IDLE = 64;
constexpr size_t MAX_CONNECTIONS = 4096;
constexpr size_t DESCRIPTOR_HEADROOM = 256;

// Threads per lane, and connections lent to list answers (each holds one until
// its client has read it all).
constexpr size_t QUICK_THREADS = 2;
constexpr size_t LIST_THREADS = 2;
constexpr size_t SEARCH_THREADS = 2;
constexpr size_t STREAM_CONNECTIONS = 32;
constexpr int BACKGROUND_NICE = 10;
constexpr auto INDEX_RECHECK = std::chrono::seconds(60);
constexpr auto INDEX_START_DELAY = std::chrono::milliseconds(500);

// Whole lines on standard error, next to the launcher's "Backend error" line.
void print_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void print_failure(const std::string& line) { print_line("[Tessarin] Backend error: " + line); }

// A handshake key must be the base64 of 16 bytes: 22 digits and "==". Beast
// itself checks only its length.
bool is_websocket_key(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (char c : key.substr(0, 22)) {
        const bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '/';
        if (!digit) return false;
    }
    return true;
}

// Asio leaves its descriptors inheritable: a browser started from the tray would
// otherwise keep the service's port after Tessarin quits.
void close_on_exec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Every local user shares the loopback interface: only our own user's programs
// are served. Others are closed without a byte of answer.
bool from_our_user(tcp::socket& socket) {
    auto connection = socket_owner::connection_of(socket.native_handle());
    return connection && socket_owner::check_remote(*connection).is_ours();
}

int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

size_t connection_budget() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return MAX_CONNECTIONS;
    size_t limit = static_cast<size_t>(rl.rlim_cur);
    size_t budget = limit > 2 * DESCRIPTOR_HEADROOM ? limit - DESCRIPTOR_HEADROOM : limit / 2;
    return std::min(budget, MAX_CONNECTIONS);
}

}  // namespace

class WebSocketSession;
class HttpSession;

// The service's state; Service::Impl is this under its private name.
struct Server {
    // Constant after open().
    ServiceOptions options;
    uint16_t port = 0;
    size_t max_connections = MAX_CONNECTIONS;
    bool store_failed = false;
    std::shared_ptr<Store> writer;
    std::unique_ptr<Store> indexer;  // set by its thread, under index_mutex
    std::unique_ptr<StorePool> quick_stores;
    std::unique_ptr<StorePool> stream_stores;
    std::unique_ptr<TaskLane> quick_lane, list_lane, search_lane, write_lane, diff_lane;

    // io thread only. Declared before the io_context: sessions leave these in
    // their destructors, which may run while the io_context is destroyed.
    std::unordered_set<WebSocketSession*> listeners;
    size_t websocket_sessions = 0;               // listeners and handshakes under way
    size_t http_sessions = 0;
    std::list<HttpSession*> idle;                // waiting for a request, longest first
    int reserve_fd = -1;                         // given up to accept when out of descriptors

    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer accept_retry{ioc};

    // The background thread of `indexer`: checkpoints, then large clips.
    std::thread index_thread;
    std::mutex index_mutex;
    std::condition_variable index_wake;
    bool index_pending = false;
    bool index_stop = false;
    std::atomic<bool> checkpoint_pending{false};

    // Between run()/stop() callers.
    std::mutex mutex;
    std::condition_variable run_ended;
    bool running = false;
    bool stopped = false;
    std::thread::id run_thread;
    std::thread thread;

    void accept();
    void adopt(tcp::socket socket);
    bool make_room();
    void broadcast(std::vector<std::string>& events);

    // Any thread: runs `work` on its lane, then answers `session` from the io thread.
    void submit(Work work, std::shared_ptr<HttpSession> session);
    void run_on(Lane lane, std::shared_ptr<Work> work, std::shared_ptr<HttpSession> session,
                const std::shared_ptr<Store>& store);
    void run_diff(std::shared_ptr<Work> work, std::shared_ptr<HttpSession> session);
    void finish(Outcome out, Lane lane, std::shared_ptr<HttpSession> session);
    TaskLane& lane(Lane l);

    void start_indexer();
    void wake_indexer();
    void stop_workers();
};

// One event listener. Never reads anything but control frames; its sends are
// queued and bounded.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(tcp::socket socket, Server& impl) : ws_(std::move(socket)), impl_(impl) {
        ++impl_.websocket_sessions;
    }
    ~WebSocketSession() {
        impl_.listeners.erase(this);
        --impl_.websocket_sessions;
    }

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
        // Only what the listener has not taken counts; one message always
        // fits, however large, so that a big clip alone never costs a listener
        // its connection.
        if (!queue_.empty() && queued_bytes_ + message->size() > LISTENER_BACKLOG) {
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

// A streamed answer: HTTP/1.1 chunks (HTTP/1.0: the bytes, then a close).
// The next part is made on the lane while the current one is written, so
// a connection holds at most two parts however long the answer.
struct AnswerStream {
    std::shared_ptr<BodySource> source;
    Lane lane = Lane::list;
    bool chunked = true;
    http::response<http::empty_body> head;
    std::optional<http::response_serializer<http::empty_body>> serializer;
    std::string writing;
    std::optional<std::string> ready;
    bool more = true;        // the source has parts left to make
    bool making = false;
    bool waiting = false;    // the wire is free and wants ready
};

// One HTTP connection: requests one after the other (keep-alive), or the
// hand-over to a WebSocketSession on an upgrade of /ws. io thread only.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Server& impl) : stream_(std::move(socket)), impl_(impl) { ++impl_.http_sessions; }
    ~HttpSession() {
        set_idle(false);
        --impl_.http_sessions;
    }

    void run() { read_next(); }

    // Ends a connection that waits for a request, to make room for others.
    void close_idle() {
        set_idle(false);
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    // The outcome of this connection's request, on the io thread.
    void answer(Outcome out, Lane lane) {
        if (out.rest) {
            start_stream(std::move(out.reply), std::move(out.rest), lane);
            return;
        }
        send(std::move(out.reply), version_, keep_alive_, false);
    }

private:
    using Response = http::response<http::string_body>;

    void set_idle(bool idle) {
        if (idle == idle_pos_.has_value()) return;
        if (idle) {
            idle_pos_ = impl_.idle.insert(impl_.idle.end(), this);
            if (impl_.idle.size() > MAX_IDLE) impl_.idle.front()->close_idle();
        } else {
            impl_.idle.erase(*idle_pos_);
            idle_pos_.reset();
        }
    }

    void read_next() {
        parser_.emplace();
        parser_->body_limit(BODY_LIMIT);
        parser_->header_limit(HEADER_LIMIT);
        stream_.expires_after(READ_TIMEOUT);
        set_idle(true);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
    }

    // A body over the limit has already failed the header read (its length is
    // known). A client that waits for "100 Continue" before sending its body
    // gets it here.
    void on_header(beast::error_code ec) {
        set_idle(false);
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
        set_idle(false);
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
            if (auto key = req.find(http::field::sec_websocket_key);
                key != req.end() && !is_websocket_key(std::string_view(key->value().data(), key->value().size()))) {
                send(error_reply(400, "Sec-WebSocket-Key is not the base64 of 16 bytes"), req.version(), false, false);
                return;
            }
            if (impl_.websocket_sessions >= MAX_LISTENERS) {
                send(error_reply(503, "too many event listeners"), req.version(), false, false);
                return;
            }
            stream_.expires_never();
            std::make_shared<WebSocketSession>(stream_.release_socket(), impl_)->run(std::move(req));
            return;
        }

        auto request = std::make_shared<ApiRequest>();
        request->method = std::string(req.method_string());
        request->target = std::string(req.target());
        if (auto it = req.find(http::field::content_type); it != req.end())
            request->content_type = std::string(it->value());
        if (auto it = req.find("Idempotency-Key"); it != req.end()) request->capture_key = std::string(it->value());
        request->body = std::move(req.body());
        version_ = req.version();
        keep_alive_ = req.keep_alive();
        auto planned = Api::plan(std::move(request));
        if (auto* now = std::get_if<ApiReply>(&planned)) {
            impl_.broadcast(now->events);
            send(std::move(*now), version_, keep_alive_, false);
            return;
        }
        impl_.submit(std::move(std::get<Work>(planned)), shared_from_this());
    }

    void send(ApiReply reply, unsigned version, bool keep_alive, bool drain) {
        auto res = std::make_shared<Response>(static_cast<http::status>(reply.status), version);
        // 204 (a delete) carries no body, so no type either.
        if (reply.status != 204) res->set(http::field::content_type, "application/json");
        if (!reply.allow.empty()) res->set(http::field::allow, reply.allow);
        res->keep_alive(keep_alive);
        res->body() = std::move(reply.body);
        res->prepare_payload();
        stream_.expires_after(READ_TIMEOUT);
        http::async_write(stream_, *res, [self = shared_from_this(), res, drain](beast::error_code ec, size_t) {
            // A large answer leaves freed memory behind; give it back, away
            // from the io thread (trimming a large heap takes milliseconds).
            if (res->body().size() > TRIM_AFTER) {
                res->body() = std::string();
                self->impl_.diff_lane->post([] { ::malloc_trim(0); });
            }
            if (ec) return;
            self->after_answer(res->need_eof(), drain);
        });
    }

    void after_answer(bool need_eof, bool drain) {
        if (need_eof) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            // Read what the client still sends, so that closing does not
            // reset the connection before it has read the answer.
            if (drain) this->drain(0);
            return;
        }
        read_next();
    }


    void start_stream(ApiReply first, std::shared_ptr<BodySource> rest, Lane lane) {
        auto& s = stream_state_.emplace();
        s.source = std::move(rest);
        s.lane = lane;
        s.chunked = version_ >= 11;
        s.head = http::response<http::empty_body>(static_cast<http::status>(first.status), version_);
        s.head.set(http::field::content_type, "application/json");
        if (s.chunked) {
            s.head.chunked(true);
            s.head.keep_alive(keep_alive_);
        } else {
            s.head.keep_alive(false);
        }
        s.writing = std::move(first.body);
        s.serializer.emplace(s.head);
        make_next();
        stream_.expires_after(READ_TIMEOUT);
        http::async_write_header(stream_, *s.serializer, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->end_stream(false);
            self->write_part();
        });
    }

    void make_next() {
        AnswerStream& s = *stream_state_;
        if (s.making || !s.more || s.ready) return;
        s.making = true;
        auto source = s.source;
        impl_.lane(s.lane).post([self = shared_from_this(), source]() mutable {
            auto part = std::make_shared<std::string>();
            bool more = false, failed = false;
            try {
                more = source->next(*part, BODY_PART);
            } catch (const std::exception& e) {
                print_failure(std::string("an answer broke off: ") + e.what());
                failed = true;
            }
            source.reset();
            net::io_context& ioc = self->impl_.ioc;
            net::post(ioc, [self = std::move(self), part, more, failed] { self->on_part(std::move(*part), more, failed); });
        });
    }

    void on_part(std::string part, bool more, bool failed) {
        if (!stream_state_) return;
        AnswerStream& s = *stream_state_;
        s.making = false;
        // Headers have gone out: a failure can only cut the answer short.
        if (failed) return end_stream(false);
        s.more = more;
        s.ready = std::move(part);
        if (s.waiting) {
            s.waiting = false;
            next_on_wire();
        }
    }

    // The current part onto the wire (an empty one is skipped: in chunked
    // encoding it would end the answer).
    void write_part() {
        AnswerStream& s = *stream_state_;
        if (s.writing.empty()) return next_on_wire();
        auto done = [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->end_stream(false);
            self->next_on_wire();
        };
        stream_.expires_after(READ_TIMEOUT);
        if (s.chunked) net::async_write(stream_, http::make_chunk(net::buffer(s.writing)), done);
        else net::async_write(stream_, net::buffer(s.writing), done);
    }

    void next_on_wire() {
        AnswerStream& s = *stream_state_;
        s.writing.clear();
        if (s.ready) {
            s.writing = std::move(*s.ready);
            s.ready.reset();
            make_next();
            return write_part();
        }
        if (s.more || s.making) {
            s.waiting = true;
            make_next();
            return;
        }
        if (!s.chunked) return end_stream(true);
        stream_.expires_after(READ_TIMEOUT);
        net::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, size_t) {
            self->end_stream(!ec);
        });
    }

    void end_stream(bool complete) {
        const bool chunked = stream_state_ && stream_state_->chunked;
        stream_state_.reset();  // the source, and the connection it holds, go now
        if (!complete) {
            beast::error_code ignored;
            stream_.socket().close(ignored);
            return;
        }
        after_answer(!chunked || !keep_alive_, false);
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
    unsigned version_ = 11;
    bool keep_alive_ = true;
    std::optional<AnswerStream> stream_state_;
    std::optional<std::list<HttpSession*>::iterator> idle_pos_;
    Server& impl_;
};

void Server::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (ec == net::error::no_descriptors || ec.value() == ENFILE) {
            // Out of descriptors: the reserved one takes this connection, and
            // the longest-idle connection makes room for it.
            if (reserve_fd >= 0) {
                ::close(reserve_fd);
                reserve_fd = -1;
                int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    tcp::socket taken(ioc);
                    beast::error_code assign_ec;
                    taken.assign(tcp::v4(), fd, assign_ec);
                    if (!assign_ec && from_our_user(taken) && make_room()) adopt(std::move(taken));
                }
                reserve_fd = open_reserve();
            }
        }
        if (ec) {
            // Try again shortly instead of spinning.
            accept_retry.expires_after(std::chrono::milliseconds(100));
            accept_retry.async_wait([this](beast::error_code e) {
                if (!e) accept();
            });
            return;
        }
        if (!from_our_user(socket)) {
            beast::error_code ignored;
            socket.close(ignored);
            accept();
            return;
        }
        if (reserve_fd < 0) reserve_fd = open_reserve();
        if (http_sessions + websocket_sessions >= max_connections && !make_room()) {
            // Nothing idle to give way: this one is turned away.
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            adopt(std::move(socket));
        }
        accept();
    });
}

void Server::adopt(tcp::socket socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    close_on_exec(socket.native_handle());
    std::make_shared<HttpSession>(std::move(socket), *this)->run();
}

// Closes the connection that has waited longest for a request; false when none waits.
bool Server::make_room() {
    if (idle.empty()) return false;
    idle.front()->close_idle();
    return true;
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

TaskLane& Server::lane(Lane l) {
    switch (l) {
        case Lane::quick: return *quick_lane;
        case Lane::list: return *list_lane;
        case Lane::search: return *search_lane;
        case Lane::write: return *write_lane;
        case Lane::diff: return *diff_lane;
    }
    return *quick_lane;
}

// Sessions are io-thread objects: every handle on one that leaves the io
// thread comes back to it (moved into the handler posted there), so that the
// last one always goes on the io thread.
void Server::submit(Work work, std::shared_ptr<HttpSession> session) {
    auto w = std::make_shared<Work>(std::move(work));
    const Lane l = w->lane;
    if (l == Lane::write) return run_on(l, std::move(w), std::move(session), writer);
    if (l == Lane::diff) return run_diff(std::move(w), std::move(session));
    StorePool& pool = l == Lane::quick ? *quick_stores : *stream_stores;
    pool.acquire([this, l, w, session = std::move(session)](std::shared_ptr<Store> store,
                                                            const std::string& error) mutable {
        if (!store) {
            finish(Outcome{error_reply(503, "storage unavailable: " + error), nullptr, nullptr}, l, std::move(session));
            return;
        }
        run_on(l, w, std::move(session), store);
    });
}

void Server::run_on(Lane l, std::shared_ptr<Work> work, std::shared_ptr<HttpSession> session,
                    const std::shared_ptr<Store>& store) {
    lane(l).post([this, l, work, session = std::move(session), store = std::shared_ptr<Store>(store)]() mutable {
        Outcome out = work->run(store);
        store.reset();
        if (l == Lane::write) wake_indexer();
        finish(std::move(out), l, std::move(session));
    });
}

// The diff runs on its lane while a timer on the io thread waits for its
// deadline; whichever comes first gives the outcome. A diff given up runs on
// to its end (its size is bounded) and its result is dropped; one whose
// deadline passed before it started does not start.
void Server::run_diff(std::shared_ptr<Work> work, std::shared_ptr<HttpSession> session) {
    struct Race {
        std::atomic<bool> settled{false};
        std::optional<net::steady_timer> timer;
    };
    auto race = std::make_shared<Race>();
    net::post(ioc, [this, race, work, session] {
        race->timer.emplace(ioc, work->deadline);
        race->timer->async_wait([this, race, work, session](beast::error_code ec) {
            if (ec || race->settled.exchange(true)) return;
            finish(work->late(), Lane::diff, session);
        });
    });
    diff_lane->post([this, race, work, session = std::move(session)]() mutable {
        std::optional<Outcome> out;
        if (!race->settled.load()) out = work->run(nullptr);
        if (!out || race->settled.exchange(true)) {
            net::post(ioc, [gone = std::move(session)] {});  // released on the io thread
            return;
        }
        net::post(ioc, [race] {
            if (race->timer) race->timer->cancel();
        });
        finish(std::move(*out), Lane::diff, std::move(session));
    });
}

void Server::finish(Outcome out, Lane l, std::shared_ptr<HttpSession> session) {
    if (out.next) return submit(std::move(*out.next), std::move(session));
    auto done = std::make_shared<Outcome>(std::move(out));
    net::post(ioc, [this, done, l, session] {
        broadcast(done->reply.events);
        session->answer(std::move(*done), l);
    });
}

// The writer's checkpoints, then large clips into the search index, in the
// background at a lower priority; woken after each write and at times on its
// own (for work left by a restart). Its connection is opened here too, off the
// start-up path; until it is, the log waits for its checkpoint.
void Server::start_indexer() {
    writer->hand_off_checkpoints([this] {
        checkpoint_pending = true;
        wake_indexer();
    });
    index_thread = std::thread([this] {
        lower_thread_priority(BACKGROUND_NICE);
        std::unique_lock lock(index_mutex);
        // Leave the first moments to start-up (the first health check).
        index_wake.wait_for(lock, INDEX_START_DELAY, [this] { return index_stop || index_pending; });
        bool reported = false;
        while (!index_stop) {
            index_pending = false;
            if (!indexer) {
                lock.unlock();
                std::string error;
                auto opened = writer->open_companion(Store::Role::indexer, &error);
                if (!error.empty() && !reported) {
                    print_failure("search index unavailable, large clips are scanned: " + error);
                    reported = true;
                }
                lock.lock();
                indexer = std::move(opened);
                if (!indexer) {
                    index_wake.wait_for(lock, INDEX_RECHECK, [this] { return index_stop; });
                    continue;
                }
            }
            lock.unlock();
            try {
                if (checkpoint_pending.exchange(false)) indexer->checkpoint();
                while (indexer->index_next_large_clip()) {
                    if (checkpoint_pending.exchange(false)) indexer->checkpoint();
                    std::lock_guard check(index_mutex);
                    if (index_stop) break;
                }
                indexer->prune_large_index();
            } catch (const std::exception& e) {
                std::lock_guard check(index_mutex);
                if (!index_stop) print_failure(std::string("search index: ") + e.what());
            }
            lock.lock();
            index_wake.wait_for(lock, INDEX_RECHECK, [this] { return index_stop || index_pending; });
        }
    });
}

void Server::wake_indexer() {
    {
        std::lock_guard lock(index_mutex);
        index_pending = true;
    }
    index_wake.notify_one();
}

void Server::stop_workers() {
    if (index_thread.joinable()) {
        {
            std::lock_guard lock(index_mutex);
            index_stop = true;
            if (indexer) indexer->interrupt();
        }
        index_wake.notify_one();
        index_thread.join();
    }
    for (auto* l : {&quick_lane, &list_lane, &search_lane, &write_lane, &diff_lane})
        if (*l) (*l)->stop();
}

struct Service::Impl : Server {};

Service::Service(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->port = impl_->options.port;
}

Service::~Service() {
    stop();
    impl_->stop_workers();
    if (impl_->reserve_fd >= 0) ::close(impl_->reserve_fd);
}

bool Service::open(std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    Impl& s = *impl_;
    if (s.writer) {
        *error = "service already open";
        return false;
    }
    std::string db_path = s.options.db_path.empty() ? default_db_path() : s.options.db_path;
    std::shared_ptr<Store> writer = Store::open(db_path, error, s.options.clock);
    if (!writer) {
        s.store_failed = true;
        return false;
    }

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

    // Without the large-clip index, large clips are scanned as before.
    Store* base = writer.get();
    auto open_reader = [base](std::string* e) { return base->open_companion(Store::Role::reader, e); };
    s.quick_stores = std::make_unique<StorePool>(open_reader, QUICK_THREADS, QUICK_THREADS);
    // /health and single reads keep working, and keep telling the truth, after
    // the file is gone.
    if (!s.quick_stores->open_ahead(1, error)) {
        beast::error_code ignored_ec;
        s.acceptor.close(ignored_ec);
        return false;
    }
    s.stream_stores = std::make_unique<StorePool>(open_reader, STREAM_CONNECTIONS, LIST_THREADS + SEARCH_THREADS);
    s.max_connections = connection_budget();
    s.reserve_fd = open_reserve();

    s.writer = std::move(writer);
    s.quick_lane = std::make_unique<TaskLane>(QUICK_THREADS);
    s.list_lane = std::make_unique<TaskLane>(LIST_THREADS);
    s.search_lane = std::make_unique<TaskLane>(SEARCH_THREADS);
    s.write_lane = std::make_unique<TaskLane>(1);
    s.diff_lane = std::make_unique<TaskLane>(1, BACKGROUND_NICE);
    s.start_indexer();
    return true;
}

uint16_t Service::port() const { return impl_->port; }

void Service::run() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopped || s.running || !s.writer) return;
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

bool Service::store_failed() const { return impl_->store_failed; }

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

void raise_descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

std::string default_db_path() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        // Without HOME (a service manager, `env -i`), the account's own home
        // folder: never the current folder.
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* account = ::getpwuid(::getuid());
            home = account && account->pw_dir && *account->pw_dir ? account->pw_dir : "/";
        }
        base = std::string(home) + "/.local/share";
    }
    return base + "/tessarin/tessarin.db";
}

}  // namespace tessarin::backend
