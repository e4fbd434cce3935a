#pragma once

// Who owns the other end of a TCP connection on this machine, read from the
// kernel's socket table. The loopback interface is shared by every local user,
// so the service and its clients trust the other end only when it runs under
// our own user. Blocking; safe from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tessarin::socket_owner {

// One side's view of a TCP connection. Addresses are numeric IPv4 or IPv6.
struct Connection {
    std::string local_address;
    uint16_t local_port = 0;
    std::string remote_address;
    uint16_t remote_port = 0;
};

// The connection of a connected socket; nullopt when it is not one.
std::optional<Connection> connection_of(int fd);

struct Verdict {
    // not_held: no process holds that socket (yet); unreadable: the socket
    // table could not be read, so no answer will come.
    enum Kind { ours, other_user, not_held, unreadable };
    Kind kind = not_held;
    uint32_t uid = 0;          // the owner, for other_user
    std::string description;   // unless ours: the cause, as one phrase

    bool is_ours() const { return kind == ours; }
};

// How the table is read: sock_diag netlink, with /proc/net/tcp and tcp6 when
// netlink is unavailable; or those files alone (tests of the fallback).
enum class Reader { netlink_first, proc_files };

// The owner of the socket at the connection's remote end: the server's
// accepted socket for a client, the client's socket for a server. A server's
// socket has a known owner only once it is accepted: until then this answers
// other_user at once when the listener belongs to another user, and otherwise
// waits up to `wait` for the accept.
Verdict check_remote(const Connection& connection,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(0),
                     Reader reader = Reader::netlink_first);

// The owner of the socket listening on address:port (not_held when none does).
Verdict check_listener(const std::string& address, uint16_t port, Reader reader = Reader::netlink_first);

}  // namespace tessarin::socket_owner
