#!/usr/bin/env bash
# The backend benchmark: 100,000 generated clips, then latencies, throughput,
# memory, size and open() time. Loopback only; takes about two minutes.
#   bench/backend/run.sh BUILD_DIR [N]
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [N]}
count=${2:-100000}
bin=$build/bin
work=$(mktemp -d /tmp/tessarin-bench.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "== open() on an empty database (median of 20, includes the first health check)"
"$bin/backend_bench" open "$work/empty/tessarin.db" 20

echo "== generating $count clips"
"$bin/backend_generate" "$work/big/tessarin.db" "$count"
sqlite3 "$work/big/tessarin.db" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null
echo "database size: $(du -b "$work/big/tessarin.db" | cut -f1) bytes"

echo "== open() with $count clips"
"$bin/backend_bench" open "$work/big/tessarin.db" 20

port=$(free_port)
"$bin/tessarin-service" --port "$port" --db "$work/big/tessarin.db" &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done

echo "== search"
"$bin/backend_bench" search "$port" quasarflux 500
"$bin/backend_bench" search "$port" QUASARFLUX 500
echo "== GET /clips/{id}, one connection"
"$bin/backend_bench" get "$port" 54321 2000
echo "== wrk GET /clips/{id}"
wrk -t2 -c16 -d10s "http://127.0.0.1:$port/clips/54321"
echo "== RSS after search and wrk: $(grep VmRSS /proc/$pid/status)"
echo "== POST /clips/ (synchronous=FULL)"
"$bin/backend_bench" post "$port" 300
echo "== RSS at the end: $(grep VmRSS /proc/$pid/status), peak: $(grep VmHWM /proc/$pid/status)"
