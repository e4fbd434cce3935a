#pragma once

// A small HTTP server on a free loopback port, on a thread of its own, for the
// answers the real service never gives (a record without created_at, a broken
// list) and to see the exact request each call sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessarin::testing {

class FakeHttp {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };
    // Called on the server's thread with the method and the target ("/clips/?tagged_only=true").
    using Handler = std::function<Answer(const std::string& method, const std::string& target)>;

    // `concurrent`: each connection is answered on a thread of its own, so that
    // a slow answer does not hold back the next one.
    explicit FakeHttp(Handler handler, bool concurrent = false)
        : handler_(std::move(handler)), concurrent_(concurrent) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeHttp() {
        stop_ = true;
        thread_.join();
        for (std::thread& t : answering_) t.join();
        ::close(fd_);
    }
    FakeHttp(const FakeHttp&) = delete;
    FakeHttp& operator=(const FakeHttp&) = delete;

    uint16_t port() const { return port_; }

    // "GET /clips/?tagged_only=true", in the order received.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            if (concurrent_) {
                answering_.emplace_back([this, client] {
                    answer(client);
                    ::close(client);
                });
                continue;
            }
            answer(client);
            ::close(client);
        }
    }

    void answer(int client) {
        std::string in;
        char buf[4096];
        size_t header_end = std::string::npos;
        while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        size_t length = 0;
        const auto cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < header_end) length = std::stoul(in.substr(cl + 16));
        while (in.size() < header_end + 4 + length) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        const std::string line = in.substr(0, in.find("\r\n"));
        const std::string method = line.substr(0, line.find(' '));
        const size_t t = method.size() + 1;
        const std::string target = line.substr(t, line.find(' ', t) - t);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(method + " " + target);
        }
        const Answer a = handler_(method, target);
        std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" +
                          a.body;
        size_t sent = 0;
        while (sent < out.size()) {
            ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }

    Handler handler_;
    bool concurrent_ = false;
    std::vector<std::thread> answering_;  // used by the server's thread only
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Captures what the process writes on standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 1);
    }
    ~StdoutCapture() {
        restore();
        std::fclose(file_);
    }
    std::string text() {
        std::fflush(stdout);
        std::string out;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace tessarin::testing
