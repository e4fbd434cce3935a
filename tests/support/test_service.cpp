/*
 * Runs a real backend::Service inside the test process over its own temporary folder. The
 * constructor makes the folder and then goes through restart(), which stops what may still be
 * running, opens a new service and starts it. The path, port and clock live in this object rather
 * than in the service, so they carry over from one restart to the next.
 */
#include "support/test_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace tessarin::testing {

TestService::TestService(Clock clock) : clock_(std::move(clock)) {
    char tmpl[] = "/tmp/tessarin-test.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    db_path_ = dir_ + "/data/tessarin.db";
    restart();
}

TestService::~TestService() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void TestService::stop() {
    if (service_) service_->stop();
    service_.reset();
}

void TestService::restart() {
    stop();
    service_ = std::make_unique<backend::Service>(backend::ServiceOptions{db_path_, "127.0.0.1", port_, clock_});
    std::string error;
    if (!service_->open(&error)) throw std::runtime_error("test service: " + error);
    // The first open asks for port 0 and gets a free one; kept here, the same number is asked for
    // at the next restart.
    port_ = service_->port();
    service_->start();
}

uint16_t dead_port() {
    // Bind to a free port, then close it: nothing listens there afterwards.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace tessarin::testing
