#pragma once

// The real backend service for tests: a free loopback port, a database in a
// temporary folder removed at the end, served on its own thread.

#include <memory>
#include <string>

#include "backend/service.h"
#include "backend_link/client.h"

namespace tessarin::testing {

class TestService {
public:
    TestService();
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
    std::unique_ptr<backend::Service> service_;
};

// A port on which nothing listens (connections are refused at once).
uint16_t dead_port();

}  // namespace tessarin::testing
