#!/usr/bin/env bash
# A normal start prints its lines in order and serves; SIGINT while the interface
# runs ends the process with status 0.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
e2e_start_x

out=$E2E_TMP/out
"$bin" >"$out" 2>"$E2E_TMP/err" &
pid=$!
e2e_wait_for 20 grep -q "Launching GUI" "$out"
e2e_wait_for 10 grep -q "Tessarin agent running" "$out"
curl -sf --max-time 3 http://127.0.0.1:8001/health >/dev/null || e2e_fail "service not healthy"
[ -d "$XDG_DATA_HOME/tessarin" ] || e2e_fail "no data folder"
[ "$(stat -c %a "$XDG_DATA_HOME/tessarin")" = 700 ] || e2e_fail "data folder is not 0700"
# The interface runs once Qt has connected to the display (its selection window).
qt_up() { xdotool search --name '^Qt Selection Owner for tessarin$' >/dev/null 2>&1; }
e2e_wait_for 10 qt_up
kill -INT $pid
set +e
wait $pid
status=$?
set -e
[ $status -eq 0 ] || e2e_fail "exit status $status after SIGINT, expected 0"
# The agent's line may come anywhere after "Starting tray agent"; the launcher's own lines are fixed.
launcher_lines=$(grep -v '^Tessarin agent running' "$out")
expected=$'[Tessarin] Starting backend (threaded)...\n[Tessarin] Waiting for backend...\n[Tessarin] Backend ready.\n[Tessarin] Starting tray agent (threaded)...\n[Tessarin] Launching GUI...\n\n[Tessarin] Shutting down...'
[ "$launcher_lines" = "$expected" ] || e2e_fail "unexpected output: $(cat "$out")"
echo "PASS"
