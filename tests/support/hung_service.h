#pragma once

// A service that takes every connection on its loopback port and never
// answers: each request waits for its own time-out. Connections are held open
// until the listener is destroyed.

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace tessarin::testing {

class HungService {
public:
    // On `port` (0: a free one); a port just left by a stopped service is reused.
    explicit HungService(uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr = loopback(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        port_ = port_of(fd_);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn >= 0) held_.push_back(conn);
            }
        });
    }
    ~HungService() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int conn : held_) ::close(conn);
        if (fd_ >= 0) ::close(fd_);
    }
    HungService(const HungService&) = delete;
    HungService& operator=(const HungService&) = delete;

    bool listening() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> held_;  // the accepting thread's only
};

}  // namespace tessarin::testing
