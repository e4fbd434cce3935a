#!/usr/bin/env bash
# Export and import of N clips (100,000 by default) with the real binary: wall
# time and peak memory of `tessarin export` (JSON and Markdown), of `tessarin
# import` into a new database, and of the same import through a running service.
# Runs in its own network namespace (the import looks for a service on port 8001).
#   bench/backend/archive.sh BUILD_DIR [N]
set -euo pipefail
if [ -z "${TESSARIN_BENCH_NETNS:-}" ]; then
  exec unshare --net env TESSARIN_BENCH_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
build=${1:?usage: archive.sh BUILD_DIR [N]}
count=${2:-100000}
bin=$build/bin
work=$(mktemp -d /tmp/tessarin-archive-bench.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
measure() {  # LABEL COMMAND...: wall time, peak RSS
  local label=$1; shift
  /usr/bin/time -f "$label: %e s (CPU %U s user, %S s system), peak RSS %M KB" "$@" >/dev/null 2>"$work/time" || { cat "$work/time"; exit 1; }
  tail -n 1 "$work/time"
}

mkdir -p "$work/source/tessarin" "$work/direct" "$work/service/tessarin"
"$bin/backend_generate" --archive "$work/source/tessarin/tessarin.db" "$count"
sqlite3 "$work/source/tessarin/tessarin.db" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null
echo "database: $(du -b "$work/source/tessarin/tessarin.db" | cut -f1) bytes"

export XDG_DATA_HOME=$work/source
measure "export JSON" "$bin/tessarin" export "$work/all.json"
echo "export file: $(du -b "$work/all.json" | cut -f1) bytes"
measure "export Markdown" "$bin/tessarin" export --format markdown "$work/all.md"
echo "Markdown file: $(du -b "$work/all.md" | cut -f1) bytes"

export XDG_DATA_HOME=$work/direct
measure "import into a new database" "$bin/tessarin" import "$work/all.json"
measure "import again (nothing added)" "$bin/tessarin" import "$work/all.json"

export XDG_DATA_HOME=$work/service
"$bin/tessarin-service" --port 8001 --db "$work/service/tessarin/tessarin.db" &
pid=$!
for _ in $(seq 100); do curl -sf http://127.0.0.1:8001/health >/dev/null && break; sleep 0.05; done
# /health answered meanwhile, every 50 ms: how long the service's other callers wait.
( while :; do curl -s -o /dev/null -w '%{time_total}\n' --max-time 10 http://127.0.0.1:8001/health; sleep 0.05; done ) \
  >"$work/health" &
prober=$!
# A capture every 100 ms meanwhile: how long a write waits for the import's pieces.
( while :; do curl -s -o /dev/null -w '%{time_total}\n' --max-time 10 -H 'Content-Type: application/json' \
    -d '{"title":"probe","content":"probe"}' http://127.0.0.1:8001/clips/; sleep 0.1; done ) >"$work/captures" &
capturer=$!
measure "import through the running service" "$bin/tessarin" import "$work/all.json"
kill $prober $capturer
summary() {  # LABEL FILE
  sort -n "$2" | awk -v label="$1" '{ v[NR] = $1 } END { printf "%s during it: %d answers, median %.1f ms, p99 %.1f ms, max %.1f ms\n", label, NR, v[int(NR/2)+1]*1000, v[int(NR*0.99)+1]*1000, v[NR]*1000 }'
}
summary /health "$work/health"
summary "POST /clips/" "$work/captures"
ticks=$(getconf CLK_TCK)
read -r user system < <(awk '{print $14, $15}' /proc/$pid/stat)
echo "service: CPU $((user / ticks)).$(( (user % ticks) * 100 / ticks )) s user, $((system / ticks)).$(( (system % ticks) * 100 / ticks )) s system; peak RSS $(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status)"
