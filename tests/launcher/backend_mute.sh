#!/usr/bin/env bash
# A port 8001 that accepts connections but never answers: every probe is given
# up after its time-out and followed by another, and the launcher still aborts
# after about 15 s with status 1.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
here=$(cd "$(dirname "$0")" && pwd)

probes=$E2E_TMP/probes
: >"$probes"
python3 "$here/mute_server.py" "$probes" &
E2E_PIDS+=($!)
e2e_wait_for 5 bash -c 'ss -ltn | grep -q "127.0.0.1:8001"'

out=$E2E_TMP/out
start=$(date +%s.%N)
set +e
"$bin" >"$out" 2>/dev/null
status=$?
set -e
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
[ $status -eq 1 ] || e2e_fail "exit status $status, expected 1"
expected=$'[Tessarin] Starting backend (threaded)...\n[Tessarin] Waiting for backend...\n[Tessarin] ERROR: Backend did not start in time. Aborting.'
[ "$(cat "$out")" = "$expected" ] || e2e_fail "unexpected output: $(cat "$out")"
# No upper bound: under load the last probe's own time-out may run late, and
# the wait ending at all is what the status and the lines above prove.
awk -v e="$elapsed" 'BEGIN { exit !(e >= 14.9) }' || e2e_fail "gave up early, after $elapsed s"
# A probe without an answer does not hold up the wait: several followed one another.
count=$(wc -l <"$probes")
[ "$count" -ge 3 ] || e2e_fail "only $count probes in $elapsed s"
echo "PASS"
