#!/usr/bin/env bash
# Key press to the clip stored and its "clip_created" event sent, with the real
# binary under Xvfb in a private network namespace.
# Usage: bench/agent/hotkey_latency.sh BUILD_DIR [presses]
build=$(cd "${1:?build dir}" && pwd)
. "$(dirname "$0")/../../tests/e2e/lib.sh" "$@"
presses=${2:-20}
e2e_start_x
"$build/bin/tessarin" >"$E2E_TMP/out" 2>&1 &
E2E_PIDS+=($!)
e2e_wait_for 20 grep -q "Tessarin agent running" "$E2E_TMP/out"
e2e_wait_for 10 grep -q "Launching GUI" "$E2E_TMP/out"
sleep 1
"$build/bin/agent_latency_client" "$presses"
echo "captures printed: $(grep -c '^Captured: bench capture' "$E2E_TMP/out")"
