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

select_text() { printf %s "$1" | xclip -selection primary -target UTF8_STRING -i; }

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

long=$(printf 'x%.0s' $(seq 70))
first="Grüße aus dem Terminal — ${long}"
select_text "$first"
xdotool key ctrl+Return
e2e_wait_for 10 has_clip "$first" "${first:0:50}"
e2e_wait_for 5 grep -qxF "Captured: ${first:0:60}" "$out"

xdotool key Num_Lock
second="second capture with NumLock on"
select_text "$second"
xdotool key ctrl+Return
e2e_wait_for 10 has_clip "$second" "$second"
e2e_wait_for 5 grep -qxF "Captured: $second" "$out"

# The same text already on the clipboard is nothing new.
printf %s "$second" | xclip -selection clipboard -target UTF8_STRING -i
xdotool key ctrl+KP_Enter
e2e_wait_for 10 grep -qx "Nothing new selected" "$out"

if grep -q "Hot-key listener" "$E2E_TMP/err"; then e2e_fail "listener failed: $(cat "$E2E_TMP/err")"; fi
echo "PASS"
