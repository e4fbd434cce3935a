#!/usr/bin/env bash
# The tray-resident start: no window at first; a second start hands over, ends
# with 0 and brings the first instance's window up; "Quit" in the tray menu ends
# the first instance with 0 after its closing line.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
e2e_start_x tray

visible_window() { xdotool search --onlyvisible --name '^Tessarin$' >/dev/null 2>&1; }
# Qt names every window of the program with its class, the tray icon's included.
tray_icon() {
  local w
  for w in $(xdotool search --onlyvisible --class tessarin 2>/dev/null); do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = Tessarin ] && continue
    echo "$w"; return 0
  done
  return 1
}

first_out=$E2E_TMP/first
"$bin" >"$first_out" 2>"$E2E_TMP/first.err" &
first=$!
E2E_PIDS+=($first)
e2e_wait_for 20 grep -q "Launching GUI" "$first_out"
e2e_wait_for 10 tray_icon
# The icon is shown last in the window's construction: a window shown at start
# would be mapped by now.
visible_window && e2e_fail "a first start showed a window"

e2e_second_start_hands_over "$bin"
kill -0 $first 2>/dev/null || e2e_fail "the first instance ended"

# Quit from the tray menu: right-click the icon, then the last entry.
icon=$(tray_icon) || e2e_fail "no tray icon"
eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
menu_open() {
  local w
  for w in $(xdotool search --onlyvisible --class tessarin 2>/dev/null); do
    [ "$w" = "$icon" ] && continue
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = Tessarin ] && continue
    echo "$w"; return 0
  done
  return 1
}
e2e_wait_for 5 menu_open
menu=$(menu_open)
eval "$(xdotool getwindowgeometry --shell "$menu")"
# "Quit" is the menu's last entry: a point just above its bottom edge.
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT - 8)) click 1

end=$((SECONDS + 10))
while kill -0 $first 2>/dev/null; do
  [ $SECONDS -lt $end ] || e2e_fail "the first instance did not quit"
  sleep 0.1
done
set +e
wait $first
status=$?
set -e
[ $status -eq 0 ] || e2e_fail "the first instance ended with $status"
[ "$(tail -n 1 "$first_out")" = "[Tessarin] Shutdown complete." ] || e2e_fail "first instance printed: $(cat "$first_out")"
echo "PASS"
