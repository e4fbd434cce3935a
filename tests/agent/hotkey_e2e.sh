#!/usr/bin/env bash
# Ctrl+Enter on a real desktop: the running binary takes the primary selection
# and the service then holds it as an untagged clip, also with NumLock on.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
# Cuts below count characters, as the agent does.
export LC_ALL=C.UTF-8
e2e_start_x

out=$E2E_TMP/out
"$bin" >"$out" 2>"$E2E_TMP/err" &
E2E_PIDS+=($!)
e2e_wait_for 20 grep -q "Tessarin agent running" "$out"
e2e_wait_for 10 grep -q "Launching GUI" "$out"
# Keys go to a window of the test's own unless the agent takes them; the first
# press the agent answers (nothing is selected yet) shows it holds the key.
e2e_start_probe
e2e_wait_for_grab "$out"
grep -qx "Nothing new selected" "$out" || e2e_fail "the first press was not answered as empty: $(cat "$out")"

# Exit status 0 when the inbox holds exactly one clip with content $1, title $2,
# type "text" and source "hotkey".
has_clip() {
  e2e_http 'http://127.0.0.1:8001/clips/?untagged_only=true' | python3 -c '
import json, sys
clips = [c for c in json.load(sys.stdin) if c.get("content") == sys.argv[1]]
ok = len(clips) == 1 and clips[0].get("title") == sys.argv[2] \
     and clips[0].get("content_type") == "text" and clips[0].get("source") == "hotkey" \
     and not clips[0].get("tags")
sys.exit(0 if ok else 1)' "$1" "$2"
}
# Every press from here on must reach the agent.
press() { e2e_press_hotkey "$out" "$1" || e2e_fail "$1 reached the focused window instead of the agent"; }

long=$(printf 'x%.0s' $(seq 70))
first="Grüße aus dem Terminal — ${long}"
e2e_select primary "$first"
press ctrl+Return
e2e_wait_for 10 has_clip "$first" "${first:0:50}"
grep -qxF "Captured: ${first:0:60}" "$out" || e2e_fail "no capture line: $(cat "$out")"

xdotool key Num_Lock
second="second capture with NumLock on"
e2e_select primary "$second"
press ctrl+Return
e2e_wait_for 10 has_clip "$second" "$second"
grep -qxF "Captured: $second" "$out" || e2e_fail "no capture line: $(cat "$out")"

# The same selection pressed again is nothing new, whatever the clipboard holds.
e2e_select clipboard "$second"
press ctrl+KP_Enter
[ "$(grep -cx "Nothing new selected" "$out")" -eq 2 ] || e2e_fail "unexpected answers: $(cat "$out")"
has_clip "$second" "$second" || e2e_fail "the same selection was stored twice"

# A new selection equal to the clipboard (copied with Ctrl+C out of habit) is new.
third="selected and copied with Ctrl+C"
e2e_select primary "$third"
e2e_select clipboard "$third"
press ctrl+Return
e2e_wait_for 10 has_clip "$third" "$third"

# The key held: presses repeating give no second clip.
lines=$(e2e_agent_lines "$out")
e2e_focus_probe
xdotool key --repeat 12 --delay 40 ctrl+Return
e2e_wait_for 10 sh -c "[ \$(grep -cE '^(Captured: |Nothing new selected\$|Failed to )' '$out') -gt $lines ]"
sleep 1
has_clip "$third" "$third" || e2e_fail "the held key stored the selection again"
[ "$(grep -cxF "Captured: $third" "$out")" -eq 1 ] || e2e_fail "held key: $(cat "$out")"

if grep -q "Hot-key listener" "$E2E_TMP/err"; then e2e_fail "listener failed: $(cat "$E2E_TMP/err")"; fi
echo "PASS"
