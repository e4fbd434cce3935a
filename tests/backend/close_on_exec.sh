#!/usr/bin/env bash
# The service's sockets are not inherited by programs started later (a browser
# opened from the tray must not keep the port after Tessarin quits).
set -euo pipefail
service=$1
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$service" --port "$port" --db "$dir/tessarin.db" &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done
# Keep a connection open so an accepted socket exists too.
exec 3<>"/dev/tcp/127.0.0.1/$port"
sleep 0.2
sockets=0
for fd in /proc/$pid/fd/*; do
  [[ $(readlink "$fd") == socket:* ]] || continue
  sockets=$((sockets + 1))
  flags=$(awk '/^flags:/ {print $2}' "/proc/$pid/fdinfo/${fd##*/}")
  (( (8#$flags & 8#2000000) != 0 )) || { echo "FAIL: socket fd ${fd##*/} is inheritable (flags $flags)"; exit 1; }
done
[ $sockets -ge 2 ] || { echo "FAIL: expected the listening and an accepted socket, found $sockets"; exit 1; }
exec 3>&-
echo PASS
