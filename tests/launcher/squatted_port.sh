#!/usr/bin/env bash
# Another user's program holds 127.0.0.1:8001 before Tessarin starts: the
# launcher's probe connects, sees whose socket answers, sends it nothing, and
# ends the start at once with one line naming the cause and status 1.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
e2e_start_x

received=$E2E_OTHER/received
e2e_foreign_peer squatter record 127.0.0.1 8001 "$received"

out=$E2E_TMP/out
start=$(date +%s.%N)
set +e
timeout 20 "$bin" >"$out" 2>"$E2E_TMP/err"
status=$?
set -e
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
[ $status -eq 1 ] || e2e_fail "exit status $status, expected 1: $(cat "$out")"
expected=$'[Tessarin] Starting backend (threaded)...\n[Tessarin] Waiting for backend...\n[Tessarin] ERROR: Backend port 8001 is not this user\'s: it belongs to another user (uid 65534). Nothing was sent to it. Aborting.'
[ "$(cat "$out")" = "$expected" ] || e2e_fail "unexpected output: $(cat "$out")"
# At once, not after the 15 s health deadline.
awk -v e="$elapsed" 'BEGIN { exit !(e < 5) }' || e2e_fail "took $elapsed s"
# The probe did connect, and the squatter received nothing at all.
grep -q connection "$E2E_TMP/squatter.log" || e2e_fail "the probe never reached the squatter"
[ ! -s "$received" ] || e2e_fail "the squatter received: $(cat "$received")"
grep -q "Address already in use" "$E2E_TMP/err" || e2e_fail "the bind failure was not reported: $(cat "$E2E_TMP/err")"
echo "PASS"
