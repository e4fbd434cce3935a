#!/usr/bin/env bash
# Heavy work against tessarin-service, and what /health, a read and a capture
# cost meanwhile: a 10 MB replace, a diff at its bound, the whole list of
# 100,000 clips, 30 slow readers of it, 25 writers with a reading listener, and
# searches over 256 MiB of large clips before and after they are indexed.
# Loopback only; takes about ten minutes (most of it indexing).
#   bench/backend/stall.sh BUILD_DIR [SERVICE]
# SERVICE defaults to BUILD_DIR/bin/tessarin-service (give another build's to compare).
set -euo pipefail
build=${1:?usage: stall.sh BUILD_DIR [SERVICE]}
bin=$build/bin
service=${2:-$bin/tessarin-service}
work=$(mktemp -d /tmp/tessarin-stall.XXXXXX)
pid=
stop() { if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=; fi; }
trap 'stop; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
serve() {
  stop
  "$service" --port "$port" --db "$1" 2>/dev/null &
  pid=$!
  for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done
}
load() { echo "-- $(uptime | sed 's/.*load/load/')"; }

echo "== a clip of 10 MB of short lines replaced by another"
serve "$work/diff.db"; load
"$bin/backend_stall" diff "$port" 10
echo "== 45,000 lines changed in the middle of 10 MB (the diff runs to its bound)"
serve "$work/middle.db"; load
"$bin/backend_stall" middle "$port" 10 45000

echo "== 100,000 clips"
"$bin/backend_generate" "$work/big.db" 100000 >/dev/null
serve "$work/big.db"; load
"$bin/backend_stall" list "$port"
"$bin/backend_stall" readers "$port" "$pid" 30

echo "== 25 writers and one listener that only reads, 10 s"
serve "$work/listeners.db"; load
"$bin/backend_stall" listeners "$port" 25 10

echo "== 10,000 small clips and 2,048 large ones of 128 KiB (256 MiB), none indexed yet"
"$bin/backend_generate" "$work/large.db" 10000 2048 128 >/dev/null
serve "$work/large.db"; load
for q in "search=zebra" "tagged_only=true&search=zebra" "tagged_only=true&tag_id=3&search=zebra"; do
  "$bin/backend_stall" search "$port" "$q"
done
index=$work/large-search.db
start=$(date +%s)
until [ "$(sqlite3 "$index" 'SELECT count(*) FROM indexed' 2>/dev/null || echo 0)" = 2048 ]; do sleep 5; done
echo "indexed in about $(( $(date +%s) - start )) s"; load
for q in "search=zebra" "search=quasarflux" "search=za"; do
  "$bin/backend_stall" search "$port" "$q"
done
