/*
 * Decides which user holds one end of a TCP connection on this machine. Textual addresses become
 * binary ones, a look-up finds the matching socket, and its uid is compared with our effective uid
 * to give a verdict. Netlink is asked first and the /proc files serve as the second source; both
 * fill the same result, so the checks do not care which one answered. Only the remote check waits:
 * it repeats the socket look-up and the listener check until a process holds the socket, another
 * user turns up as the listener, or time runs out. No state is kept between calls.
 */
#include "socket_owner/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace tessarin::socket_owner {

namespace {

using Clock = std::chrono::steady_clock;

// Kernel TCP states (include/net/tcp_states.h).
constexpr uint8_t STATE_TIME_WAIT = 6;
constexpr uint8_t STATE_LISTEN = 10;
// A handshake that has not yet become a full socket. check_remote counts it as unheld, so its uid
// is not taken for the accepting process's.
constexpr uint8_t STATE_NEW_SYN_RECV = 12;

// A binary address in network byte order. IPv4 uses the first 4 bytes and the other 12 stay zero;
// size() gives the count that may be copied or printed.
struct Address {
    int family = AF_INET;
    unsigned char bytes[16] = {};
    size_t size() const { return family == AF_INET ? 4 : 16; }
};

// Tries IPv4 first, then IPv6; nullopt when the text is neither, host names included.
std::optional<Address> parse_address(const std::string& text) {
    Address a;
    if (::inet_pton(AF_INET, text.c_str(), a.bytes) == 1) return a;
    a.family = AF_INET6;
    if (::inet_pton(AF_INET6, text.c_str(), a.bytes) != 1) return std::nullopt;
    // ::ffff:a.b.c.d is IPv4 traffic, which the kernel files under IPv4.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes, mapped, 12) == 0) {
        a.family = AF_INET;
        std::memmove(a.bytes, a.bytes + 12, 4);
        std::memset(a.bytes + 4, 0, 12);
    }
    return a;
}

// One socket of the table, as the kernel reports it.
struct Entry {
    uint8_t state = 0;
    uint32_t uid = 0;
    uint64_t inode = 0;  // 0: no process holds it (not accepted yet, orphaned, time-wait)
};

// A look-up's outcome: `available` false when the table could not be read.
struct Lookup {
    // `available` true with no entry is a real answer, "no such socket", and differs from a failed
    // read, which fills `error`.
    bool available = false;
    std::optional<Entry> entry;
    std::string error;
};

// The socket whose own end is local:local_port and whose peer is
// peer:peer_port; a zero peer port asks for the listener on local:local_port.
// sock_diag's exact look-up (no dump), the same one `ss` uses.
Lookup netlink_lookup(const Address& local, uint16_t local_port, const Address& peer, uint16_t peer_port) {
    Lookup out;
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        out.error = std::string("sock_diag: ") + std::strerror(errno);
        return out;
    }
    // Waits at most one second for the answer. A timeout makes recv fail, which counts as
    // unavailable and lets lookup() turn to /proc.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // Zero-initialised, so the fields not set below, such as the interface and the unused address
    // bytes of an IPv4 request, go out as zero.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(local.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(local_port);
    message.request.id.idiag_dport = htons(peer_port);
    std::memcpy(message.request.id.idiag_src, local.bytes, local.size());
    if (peer_port != 0) std::memcpy(message.request.id.idiag_dst, peer.bytes, peer.size());
    // Both halves must hold this marker to match by addresses and ports alone; any other value
    // would be compared with the cookie of one particular socket.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // The port id stays zero, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Aligned because the bytes are read in place as a netlink header.
    alignas(nlmsghdr) char buffer[4096];
    // Stays -1 when the send fails, so a failed send and a failed receive share the error path
    // below.
    ssize_t n = -1;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        do n = ::recv(fd, buffer, sizeof buffer, 0);
        while (n < 0 && errno == EINTR);
    }
    // close() may overwrite errno, so the cause is kept before it.
    const int saved = errno;
    ::close(fd);
    if (n < 0) {
        out.error = std::string("sock_diag: ") + std::strerror(saved);
        return out;
    }
    // An exact look-up is answered with one message: the socket, or an error.
    const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
    const size_t size = static_cast<size_t>(n);
    // The header must have arrived whole, and the length it claims must fit in what was received,
    // before its payload is read. Each branch then checks that its own payload fits.
    if (size >= sizeof(nlmsghdr) && h->nlmsg_len <= size) {
        if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            // The kernel sends negative errno values. ENOENT is a definite "none", so it marks the
            // table as available and stops lookup() from asking /proc as well.
            if (e->error == -ENOENT) {
                out.available = true;  // no such socket
            } else {
                out.error = std::string("sock_diag: ") + std::strerror(-e->error);
            }
            return out;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            // When this socket is not the one asked for, the entry stays empty but the answer
            // still counts as available. Ports arrive in network order, hence ntohs.
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            out.available = true;
            // Without a peer port the kernel answers with the listener; with one,
            // only that very connection counts, never a listener it fell back to.
            if (peer_port == 0 ? m->idiag_state == STATE_LISTEN
                               : ntohs(m->id.idiag_dport) == peer_port && m->idiag_state != STATE_LISTEN)
                out.entry = Entry{m->idiag_state, m->idiag_uid, m->idiag_inode};
            return out;
        }
    }
    out.error = "sock_diag: no answer";
    return out;
}

// "0100007F:1F41" as /proc/net/tcp writes 127.0.0.1:8001 (each 32-bit word of
// the address in host order).
std::string proc_endpoint(const Address& a, uint16_t port) {
    std::string text;
    char word[16];
    for (size_t i = 0; i < a.size(); i += 4) {
        uint32_t w;
        std::memcpy(&w, a.bytes + i, 4);
        std::snprintf(word, sizeof word, "%08X", w);
        text += word;
    }
    std::snprintf(word, sizeof word, ":%04X", port);
    return text + word;
}

// The same question answered from /proc/net/tcp or tcp6, for kernels or
// sandboxes without sock_diag.
Lookup proc_lookup(const Address& local, uint16_t local_port, const Address& peer, uint16_t peer_port) {
    Lookup out;
    const char* path = local.family == AF_INET ? "/proc/self/net/tcp" : "/proc/self/net/tcp6";
    FILE* file = std::fopen(path, "re");
    if (!file) {
        out.error = std::string(path) + ": " + std::strerror(errno);
        return out;
    }
    // Few large reads: the kernel walks its table anew for each one, and a
    // socket can slip between two reads while others come and go.
    std::vector<char> buffer(1 << 18);
    // Must come before the first read, and the buffer must outlive the stream, which is closed
    // before the vector goes away.
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    out.available = true;
    const std::string want_local = proc_endpoint(local, local_port);
    // A listener bound to every address is written with an all-zero address, so it has to match a
    // question about any specific one.
    const std::string any_local = proc_endpoint(Address{local.family, {}}, local_port);
    const std::string want_peer = proc_endpoint(peer, peer_port);
    char line[512];
    std::fgets(line, sizeof line, file);  // the heading
    while (std::fgets(line, sizeof line, file)) {
        char own[64], other[64];
        unsigned state = 0, uid = 0;
        unsigned long inode = 0;
        // Skips the queue, timer, retransmit and timeout columns and needs all five wanted values;
        // a row that yields fewer is passed over. The width 63 leaves room for the terminator in
        // the 64-byte arrays.
        if (std::sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %u %*d %lu", own, other, &state, &uid, &inode) != 5)
            continue;
        // Without a peer port only listeners count, on the exact or the wildcard address. With
        // one, both endpoints must match exactly and listeners are excluded, the same rule
        // netlink_lookup applies.
        bool match = peer_port == 0
            ? state == STATE_LISTEN && (want_local == own || any_local == own)
            : state != STATE_LISTEN && want_local == own && want_peer == other;
        if (!match) continue;
        // A time-wait ghost may share the four numbers with a live socket.
        if (!out.entry || (out.entry->inode == 0 && inode != 0))
            out.entry = Entry{static_cast<uint8_t>(state), uid, inode};
    }
    std::fclose(file);
    return out;
}

// An answer from netlink is final even when it holds no socket; /proc is read only when netlink
// failed. If both fail, the error names both causes.
Lookup lookup(const Address& local, uint16_t local_port, const Address& peer, uint16_t peer_port,
              Reader reader) {
    if (reader == Reader::proc_files) return proc_lookup(local, local_port, peer, peer_port);
    Lookup l = netlink_lookup(local, local_port, peer, peer_port);
    if (l.available) return l;
    Lookup p = proc_lookup(local, local_port, peer, peer_port);
    if (!p.available) p.error = l.error + "; " + p.error;
    return p;
}

// Compares with the effective uid at the time of the call. Callers first make sure that the entry
// has an inode, since an unheld socket's uid tells nothing about a process.
Verdict verdict_for(const Entry& e) {
    Verdict v;
    v.uid = e.uid;
    if (e.uid == ::geteuid()) {
        v.kind = Verdict::ours;
    } else {
        v.kind = Verdict::other_user;
        v.description = "it belongs to another user (uid " + std::to_string(e.uid) + ")";
    }
    return v;
}

Verdict other_verdict(Verdict::Kind kind, std::string description) {
    Verdict v;
    v.kind = kind;
    v.description = std::move(description);
    return v;
}

}  // namespace

// Asks the kernel for both ends. An unconnected socket fails in getpeername, and a family other
// than IPv4 or IPv6, such as a Unix socket, is refused by the lambda.
std::optional<Connection> connection_of(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0 ||
        local.ss_family != remote.ss_family)
        return std::nullopt;
    auto text = [](const sockaddr_storage& s, std::string& address, uint16_t& port) {
        char buffer[INET6_ADDRSTRLEN] = {};
        if (s.ss_family == AF_INET) {
            const auto& a = reinterpret_cast<const sockaddr_in&>(s);
            ::inet_ntop(AF_INET, &a.sin_addr, buffer, sizeof buffer);
            port = ntohs(a.sin_port);
        } else if (s.ss_family == AF_INET6) {
            const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
            ::inet_ntop(AF_INET6, &a.sin6_addr, buffer, sizeof buffer);
            port = ntohs(a.sin6_port);
        } else {
            return false;
        }
        address = buffer;
        return true;
    };
    Connection c;
    if (!text(local, c.local_address, c.local_port) || !text(remote, c.remote_address, c.remote_port))
        return std::nullopt;
    return c;
}

Verdict check_remote(const Connection& connection, std::chrono::milliseconds wait, Reader reader) {
    const auto local = parse_address(connection.local_address);
    const auto remote = parse_address(connection.remote_address);
    if (!local || !remote || local->family != remote->family || connection.remote_port == 0)
        return other_verdict(Verdict::unreadable, "not a TCP connection");
    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    const auto deadline = Clock::now() + wait;
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        // The remote end's own socket: its end is ours reversed.
        Lookup l = lookup(*remote, connection.remote_port, *local, connection.local_port, reader);
        if (!l.available) return other_verdict(Verdict::unreadable, "cannot read the socket table: " + l.error);
        const bool held = l.entry && l.entry->inode != 0 && l.entry->state != STATE_TIME_WAIT &&
                          l.entry->state != STATE_NEW_SYN_RECV;
        if (held) return verdict_for(*l.entry);
        // Not accepted yet: whoever listens will accept it.
        Verdict listener = check_listener(connection.remote_address, connection.remote_port, reader);
        if (listener.kind == Verdict::other_user) return listener;
        // Tested after the look-ups, so even a wait of zero makes one full attempt.
        if (Clock::now() >= deadline) return other_verdict(Verdict::not_held, "no process holds the other end of the connection");
        std::this_thread::sleep_for(pause);
        // The pause doubles from 50 microseconds: 100, 200 and so on to 3200, then stays at 5000.
        // A quick accept is noticed soon, while a long wait costs little processor time.
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

Verdict check_listener(const std::string& address, uint16_t port, Reader reader) {
    const auto a = parse_address(address);
    if (!a) return other_verdict(Verdict::unreadable, "not an IP address: " + address);
    // The zero peer port is what asks for a listener; the empty peer address only supplies the
    // matching family.
    Lookup l = lookup(*a, port, Address{a->family, {}}, 0, reader);
    if (!l.available) return other_verdict(Verdict::unreadable, "cannot read the socket table: " + l.error);
    if (!l.entry || l.entry->inode == 0) return other_verdict(Verdict::not_held, "nothing listens on " + address + ":" + std::to_string(port));
    return verdict_for(*l.entry);
}

}  // namespace tessarin::socket_owner
