#!/usr/bin/env bash
# The picker on a real X desktop (Xvfb, openbox): `tessarin pick` without a
# running Tessarin says so; with it, Ctrl+Alt+V over another application's
# window opens the picker, typed letters filter it, Enter pastes the clip into
# that window (the exact text arrives) and records the use; `tessarin pick`
# opens it too, and Escape leaves the clipboard as it was.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
target_bin=$(dirname "$bin")/inject_paste_target
export LC_ALL=C.UTF-8
e2e_start_x tray
e2e_start_openbox

api=http://127.0.0.1:8001
json_post() { e2e_http -f -H 'Content-Type: application/json' -d "$2" "$api$1"; }
field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
picker_shown() { xdotool search --onlyvisible --name '^Tessarin: pick a clip$' >/dev/null 2>&1; }
picker_hidden() { ! picker_shown; }

set +e
line=$("$bin" pick 2>&1 >/dev/null)
status=$?
set -e
[ $status -eq 1 ] || e2e_fail "tessarin pick without Tessarin ended with $status"
[ "$line" = "Tessarin is not running: start it, then try again" ] || e2e_fail "tessarin pick said: $line"

out=$E2E_TMP/out
"$bin" >"$out" 2>"$E2E_TMP/err" &
E2E_PIDS+=($!)
e2e_wait_for 20 grep -q "Launching GUI" "$out"
e2e_wait_for 20 e2e_http -f "$api/health" -o /dev/null

text="picked: $(date +%N) ✓ \"quoted\" 100%"
add() { json_post /clips/ "$(python3 -c 'import json, sys; print(json.dumps({"title": sys.argv[1], "content": sys.argv[2]}))' "$1" "$2")" | field id; }
id=$(add "Deploy key" "$text")
add "Newer clip" "not this one" >/dev/null

# Another application's window, active and with the keyboard.
log=$E2E_TMP/target
"$target_bin" "$log" >/dev/null 2>&1 &
E2E_PIDS+=($!)
target_shown() { xdotool search --onlyvisible --name '^tessarin-paste-target$' >/dev/null 2>&1; }
e2e_wait_for 20 target_shown
target=$(xdotool search --onlyvisible --name '^tessarin-paste-target$' | head -n 1)
xdotool windowactivate --sync "$target"

# The agent takes the key a moment after its first line: press until the picker shows.
opened() { xdotool key ctrl+alt+v; e2e_poll 1 picker_shown; }
e2e_wait_for 30 opened
# Letters filter it; the picked clip is not the newest.
xdotool type --delay 30 "deploy k"
sleep 1
xdotool key Return
e2e_wait_for 10 picker_hidden
arrived() { grep -qxF "text $text" "$log"; }
e2e_wait_for 10 arrived
[ "$(e2e_active_window)" -eq "$target" ] || e2e_fail "the focus did not go back to the application"
e2e_selection_is clipboard "$text" || e2e_fail "the clipboard does not hold the clip"
first=$(e2e_http "$api/pick?limit=1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["clips"][0]["id"])')
[ "$first" = "$id" ] || e2e_fail "the use was not recorded: first is $first, not $id"

# `tessarin pick` opens it as well; Escape changes nothing.
e2e_select clipboard "kept as it was"
"$bin" pick || e2e_fail "tessarin pick failed with Tessarin running"
e2e_wait_for 10 picker_shown
xdotool key Escape
e2e_wait_for 10 picker_hidden
e2e_selection_is clipboard "kept as it was" || e2e_fail "Escape changed the clipboard"
