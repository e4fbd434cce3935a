#pragma once

// Where a capture goes: the service's POST /clips/, and whether it runs.

#include <string>

#include "backend_link/client.h"

namespace tessarin::agent {

class ClipSink {
public:
    virtual ~ClipSink() = default;
    // Client::create_clip's contract: a fresh capture key, one retry with it
    // when the outcome is unknown, an error status is a failure.
    virtual WriteResult create_clip(const std::string& text) const = 0;
    // GET /health answered 200.
    virtual bool health() const = 0;
};

// Through the client library (libcurl): the running program's agent.
class ClientSink : public ClipSink {
public:
    explicit ClientSink(Client client) : client_(std::move(client)) {}
    WriteResult create_clip(const std::string& text) const override;
    bool health() const override;

private:
    Client client_;
};

// Straight to 127.0.0.1 with Boost.Beast, the service's own HTTP library,
// with the same owner check before anything is sent: `tessarin capture`, a
// process per key press, loads no libcurl (and its 35 libraries).
class LoopbackSink : public ClipSink {
public:
    explicit LoopbackSink(uint16_t port = BACKEND_PORT) : port_(port) {}
    WriteResult create_clip(const std::string& text) const override;
    bool health() const override;
    // POST /pick/open with the start's activation token (when valid): the
    // running interface opens its picker. True for 200.
    bool open_pick(const std::string& activation_token) const;

private:
    uint16_t port_;
};

}  // namespace tessarin::agent
