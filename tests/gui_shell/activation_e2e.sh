#!/usr/bin/env bash
# The window comes forward under a real window manager (openbox, which gives a
# new window no focus of its own accord), without being made anew: a burst of
# focus requests from the first moments of a start, a request while minimized,
# and a second start that hands over its startup id.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
e2e_start_x
e2e_start_openbox

focus() { curl -s -o /dev/null --max-time 3 -X POST http://127.0.0.1:8001/focus || true; }
shown_window() { xdotool search --onlyvisible --name '^Tessarin$' 2>/dev/null | head -n 1; }
# The window $win is viewable and the window manager's active window.
forward() { e2e_viewable "$win" && [ "$(e2e_active_window)" = "$win" ]; }

out=$E2E_TMP/first
"$bin" >"$out" 2>"$E2E_TMP/first.err" &
E2E_PIDS+=($!)
e2e_wait_for 20 curl -s -o /dev/null --max-time 1 http://127.0.0.1:8001/health

# 50 requests 10 ms apart, from before the interface listens: the first one
# heard shows the window and the rest arrive while openbox maps it. A burst
# that came before the listener is sent again.
for burst in 1 2 3 4 5 6 7 8 9 10; do
  pids=()
  for _ in $(seq 50); do focus & pids+=($!); sleep 0.01; done
  wait "${pids[@]}"
  e2e_poll 2 e2e_window_shown && break
done
e2e_window_shown || e2e_fail "no window after $burst bursts: $(cat "$out")"
win=$(shown_window)
e2e_poll 10 forward || e2e_fail "window $win not viewable and active after the burst (active: $(e2e_active_window))"

# Minimized, then asked for: restored and active, the same native window.
# Requests of the burst still queued in a busy interface bring it back as
# they should: minimize until it stays so.
stays_minimized() { xdotool windowminimize --sync "$win" && sleep 0.5 && ! e2e_viewable "$win"; }
e2e_wait_for 20 stays_minimized
focus
e2e_poll 10 forward || e2e_fail "a minimized window did not come back (active: $(e2e_active_window))"
[ "$(shown_window)" = "$win" ] || e2e_fail "the window was made anew"

# Another window takes the focus; a second start hands its startup id over
# and the running window comes forward with it.
e2e_start_probe
xdotool windowactivate --sync "$E2E_PROBE_WIN"
[ "$(e2e_active_window)" = "$E2E_PROBE_WIN" ] || e2e_fail "the probe window did not become active"
DESKTOP_STARTUP_ID=tessarin-e2e-second-start "$bin" >/dev/null 2>&1 || e2e_fail "the second start failed"
e2e_poll 10 forward || e2e_fail "a second start did not bring the window forward (active: $(e2e_active_window))"
[ "$(shown_window)" = "$win" ] || e2e_fail "the window was made anew"
xprop -id "$win" _NET_STARTUP_ID | grep -qF '"tessarin-e2e-second-start"' || e2e_fail "the startup id was not handed over"
echo "PASS"
