#pragma once

// The backend service: clips, tags, versions and settings in SQLite, served as
// JSON over HTTP with a WebSocket event stream on one loopback port.
// Nothing of Asio or SQLite shows here; the implementation sits behind a pimpl.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tessarin::backend {

struct ServiceOptions {
    std::string db_path;            // created 0600 with its folder (0700) when missing
    std::string address = "127.0.0.1";
    uint16_t port = 8001;           // 0 picks a free port (tests)
    // The time stored with every write; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> clock = {};
};

class Service {
public:
    explicit Service(ServiceOptions options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Opens the database and binds the port. On failure prints nothing and
    // returns the reason (for the caller's one line on standard error). Call
    // once, from any thread.
    bool open(std::string* error);

    // After a failed open(): the database could not be opened or was refused
    // (a file or folder not the user's own), rather than the port taken.
    bool store_failed() const;

    // The bound port; valid after a successful open().
    uint16_t port() const;

    // Serves on the calling thread until stop(). open() must have succeeded.
    void run();

    // Runs the service on a thread of its own (tests, benchmarks).
    void start();

    // Stops serving; run() returns and the thread of start() is joined.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Raises this process's soft limit of open descriptors to its hard limit, so
// that many connections cannot starve the service and its clients in the same
// process. Call once at start, before threads open files.
void raise_descriptor_limit();

// $XDG_DATA_HOME/tessarin/tessarin.db, or ~/.local/share/tessarin/tessarin.db.
std::string default_db_path();

}  // namespace tessarin::backend
