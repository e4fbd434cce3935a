#!/usr/bin/env bash
# From a selection being set (xclip -i) to its clip stored and "clip_created"
# sent, with the real binary under Xvfb in a private network namespace: the
# floor (a new xclip -o seeing the selection), Ctrl+Enter, and `tessarin capture`.
# Usage: bench/agent/hotkey_latency.sh BUILD_DIR [rounds] [modes...]
#   modes: floor hotkey command, and small (tessarin-capture run directly);
#   default: floor hotkey command
build=$(cd "${1:?build dir}" && pwd)
. "$(dirname "$0")/../../tests/e2e/lib.sh" "$@"
rounds=${2:-20}
shift 2 2>/dev/null || shift $#
modes=("${@:-floor hotkey command}")
client=${TESSARIN_LATENCY_CLIENT:-$build/bin/agent_latency_client}
e2e_start_x
"$build/bin/tessarin" >"$E2E_TMP/out" 2>&1 &
E2E_PIDS+=($!)
e2e_wait_for 20 grep -q "Tessarin agent running" "$E2E_TMP/out"
e2e_wait_for 10 grep -q "Launching GUI" "$E2E_TMP/out"
sleep 1
for mode in ${modes[*]}; do
  case $mode in
    small) "$client" command "$rounds" "$build/bin/tessarin-capture" ;;
    *) "$client" "$mode" "$rounds" "$build/bin/tessarin" ;;
  esac
done
echo "captures printed by the agent: $(grep -c '^Captured: bench capture' "$E2E_TMP/out")"
