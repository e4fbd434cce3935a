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
# Waits until a condition command succeeds, for at most N seconds.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.05; done
}
healthy() { curl -sf --max-time 3 "http://127.0.0.1:$port/health" >/dev/null; }
wait_for 30 healthy || { echo "FAIL: the service did not answer"; exit 1; }
socket_fds() {
  local fd
  for fd in /proc/$pid/fd/*; do [[ $(readlink "$fd") == socket:* ]] && echo "${fd##*/}"; done
}
# Keep a connection open so an accepted socket exists too; the service accepts
# it on its own thread, so wait until it has.
exec 3<>"/dev/tcp/127.0.0.1/$port"
two_sockets() { [ "$(socket_fds | wc -l)" -ge 2 ]; }
wait_for 30 two_sockets || { echo "FAIL: expected the listening and an accepted socket, found $(socket_fds | wc -l)"; exit 1; }
for fd in $(socket_fds); do
  flags=$(awk '/^flags:/ {print $2}' "/proc/$pid/fdinfo/$fd")
  (( (8#$flags & 8#2000000) != 0 )) || { echo "FAIL: socket fd $fd is inheritable (flags $flags)"; exit 1; }
done
exec 3>&-
echo PASS
