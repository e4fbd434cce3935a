#!/usr/bin/env bash
# Without a tray host the first start shows its window and says so in one line
# on standard error; a second start hands over with its usual lines and one
# line of its own instead of the service's bind error. With a tray host: no
# window and no notice.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
notice='No system tray: Tessarin stays in its window (closing it quits Tessarin); Ctrl+Enter still captures.'
handover='[Tessarin] Tessarin is already running: handing over to it.'
lines=$'[Tessarin] Starting backend (threaded)...\n[Tessarin] Waiting for backend...\n[Tessarin] Backend ready.\n[Tessarin] Starting tray agent (threaded)...\n[Tessarin] Launching GUI...\n[Tessarin] Shutdown complete.'
e2e_start_x

"$bin" >"$E2E_TMP/first.out" 2>"$E2E_TMP/first.err" &
first=$!
E2E_PIDS+=($first)
e2e_wait_for 20 grep -q "Launching GUI" "$E2E_TMP/first.out"
e2e_wait_for 10 e2e_window_shown
e2e_wait_for 10 grep -qxF "$notice" "$E2E_TMP/first.err"
! grep -qF "No system tray" "$E2E_TMP/first.out" || e2e_fail "the notice went to standard output"

"$bin" >"$E2E_TMP/second.out" 2>"$E2E_TMP/second.err" || e2e_fail "the second start failed"
[ "$(grep '^\[Tessarin\] ' "$E2E_TMP/second.out")" = "$lines" ] || e2e_fail "second start printed: $(cat "$E2E_TMP/second.out")"
[ "$(grep '^\[Tessarin\] ' "$E2E_TMP/second.err")" = "$handover" ] || e2e_fail "second start said: $(cat "$E2E_TMP/second.err")"
! grep -qi "address already in use\|Backend error" "$E2E_TMP/second.err" || e2e_fail "$(cat "$E2E_TMP/second.err")"
kill -TERM $first; wait $first || true

trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
E2E_PIDS+=($!)
e2e_wait_for 10 e2e_tray_up
"$bin" >"$E2E_TMP/tray.out" 2>"$E2E_TMP/tray.err" &
E2E_PIDS+=($!)
e2e_wait_for 20 grep -q "Launching GUI" "$E2E_TMP/tray.out"
# Qt names every window of the program with its class, the tray icon's included.
tray_icon() {
  local w
  for w in $(xdotool search --onlyvisible --class tessarin 2>/dev/null); do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = Tessarin ] || return 0
  done
  return 1
}
e2e_wait_for 10 tray_icon
sleep 1
! e2e_window_shown || e2e_fail "the window shows although a tray took the icon"
! grep -qF "No system tray" "$E2E_TMP/tray.err" || e2e_fail "notice with a tray host"
echo "PASS"
