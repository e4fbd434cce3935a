#pragma once

// The real backend service for tests: a free loopback port, a database in a
// temporary folder removed at the end, served on its own thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "backend/service.h"
#include "backend_link/client.h"

namespace tessarin::testing {

class TestService {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // `clock`: the time the service stores with its writes (empty: the system's).
    explicit TestService(Clock clock = {});
    ~TestService();

    uint16_t port() const { return port_; }
    Client client() const { return Client(port_); }
    const std::string& db_path() const { return db_path_; }
    const std::string& dir() const { return dir_; }

    // Stops serving (the port then refuses connections) and starts again on the
    // same port and database.
    void stop();
    void restart();

private:
    std::string dir_;
    std::string db_path_;
    uint16_t port_ = 0;
    Clock clock_;
    std::unique_ptr<backend::Service> service_;
};

// A port on which nothing listens (connections are refused at once).
uint16_t dead_port();

// Polls `condition` until it holds or `limit` passes; its last answer.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tessarin::testing
