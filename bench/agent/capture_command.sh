#!/usr/bin/env bash
# `tessarin capture` from process start to exit, under Xvfb in a private network
# namespace with its own session bus: the capture stored with dunst answering
# the notification, with no notification service, and with no Tessarin running.
# Usage: bench/agent/capture_command.sh BUILD_DIR [runs]
build=$(cd "${1:?build dir}" && pwd)
. "$(dirname "$0")/../../tests/e2e/lib.sh" "$@"
runs=${2:-30}
e2e_start_x
"$build/bin/tessarin-service" --port 8001 --db "$E2E_TMP/db" >/dev/null 2>&1 &
service=$!
E2E_PIDS+=($service)
e2e_wait_for 10 curl -sf http://127.0.0.1:8001/health -o /dev/null
printf %s "a selected sentence to capture" | xclip -selection primary -target UTF8_STRING -i

dunst >/dev/null 2>&1 &
dunst=$!
E2E_PIDS+=($dunst)
sleep 0.5
echo "stored, dunst answering:"
hyperfine -N --warmup 3 --runs "$runs" "$build/bin/tessarin capture" | grep -E "Time|Range"
kill "$dunst"
sleep 0.3
echo "stored, no notification service:"
hyperfine -N --warmup 3 --runs "$runs" "$build/bin/tessarin capture" | grep -E "Time|Range"
kill "$service"
sleep 0.3
echo "no Tessarin running:"
hyperfine -N -i --warmup 3 --runs "$runs" "$build/bin/tessarin capture" | grep -E "Time|Range"
