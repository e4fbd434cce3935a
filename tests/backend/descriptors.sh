#!/usr/bin/env bash
# tessarin-service started with a low soft descriptor limit raises it to the
# hard one, and a flood of connections that never send a request and of
# WebSocket listeners from one process neither exhausts its descriptors nor
# keeps /health from answering.
set -euo pipefail
service=$1
dir=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || { kill $pid 2>/dev/null; wait $pid 2>/dev/null; }; rm -rf "$dir"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
prlimit --nofile=256:512 "$service" --port "$port" --db "$dir/tessarin.db" &
pid=$!
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done
soft=$(awk '/^Max open files/ {print $4}' /proc/$pid/limits)
[ "$soft" = 512 ] || { echo "FAIL: soft descriptor limit is $soft, not the hard 512"; exit 1; }

python3 - "$port" "$pid" <<'PY'
import resource, socket, sys, os
port, pid = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def connect():
    return socket.create_connection(("127.0.0.1", port), timeout=10)

def head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data

idle = [connect() for _ in range(700)]
upgrade = (b"GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
statuses = {}
listeners = []
for _ in range(300):
    s = connect()
    s.sendall(upgrade)
    reply = head(s)
    status = int(reply.split()[1]) if reply else 0
    statuses[status] = statuses.get(status, 0) + 1
    listeners.append(s)
if statuses.get(101) != 64 or statuses.get(503) != 236:
    sys.exit(f"FAIL: listener handshakes answered {statuses}, expected 64 accepted and 236 refused")

h = connect()
h.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
reply = head(h)
if not reply.startswith(b"HTTP/1.1 200"):
    sys.exit(f"FAIL: /health during the flood: {reply[:80]!r}")
fds = len(os.listdir(f"/proc/{pid}/fd"))
if fds > 400:
    sys.exit(f"FAIL: the service holds {fds} descriptors of 512")
print(f"PASS ({fds} descriptors open in the service)")
PY
