#!/usr/bin/env bash
# A port 8001 that answers 503: the launcher gives up after about 15 s with status 1,
# and a SIGTERM during that wait ends it at once with status 0.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
here=$(cd "$(dirname "$0")" && pwd)

python3 "$here/status_503.py" &
E2E_PIDS+=($!)
e2e_wait_for 5 bash -c 'curl -s -o /dev/null -w "%{http_code}" http://127.0.0.1:8001/health | grep -q 503'

# 1. The deadline.
out=$E2E_TMP/out1
start=$(date +%s.%N)
set +e
"$bin" >"$out" 2>"$E2E_TMP/err1"
status=$?
set -e
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
[ $status -eq 1 ] || e2e_fail "exit status $status, expected 1"
expected=$'[Tessarin] Starting backend (threaded)...\n[Tessarin] Waiting for backend...\n[Tessarin] ERROR: Backend did not start in time. Aborting.'
[ "$(cat "$out")" = "$expected" ] || e2e_fail "unexpected output: $(cat "$out")"
# About 15 s: never earlier, and not much later than one more probe.
awk -v e="$elapsed" 'BEGIN { exit !(e >= 14.9 && e < 25) }' || e2e_fail "gave up after $elapsed s"
grep -q . "$E2E_TMP/err1" || e2e_fail "the backend's bind failure was not reported on standard error"

# 2. SIGTERM during the wait.
out=$E2E_TMP/out2
"$bin" >"$out" 2>/dev/null &
pid=$!
e2e_wait_for 5 grep -q "Waiting for backend" "$out"
sleep 0.5
kill -TERM $pid
set +e
wait $pid
status=$?
set -e
[ $status -eq 0 ] || e2e_fail "exit status $status after SIGTERM, expected 0"
expected=$'[Tessarin] Starting backend (threaded)...\n[Tessarin] Waiting for backend...\n\n[Tessarin] Shutting down...'
[ "$(cat "$out")" = "$expected" ] || e2e_fail "unexpected output after SIGTERM: $(cat "$out")"
echo "PASS"
