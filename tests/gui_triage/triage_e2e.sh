#!/usr/bin/env bash
# Capture triage on a real desktop, from the first run on. With no tag yet,
# Enter after a capture opens the add-tag form and the new tag files the clip;
# its card asks for a name. Then: Ctrl+Enter inside Tessarin's window files a
# capture instead of capturing; a capture that comes while a name is typed
# waits until the name is saved; Escape gives a triage up. The service's state
# and the window's looks are checked after every step.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
export LC_ALL=C.UTF-8
e2e_start_x tray

api=http://127.0.0.1:8001
json_post() { e2e_http -f -H 'Content-Type: application/json' -d "$2" "$api$1"; }
field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
window_id() { xdotool search --onlyvisible --name '^Tessarin$' 2>/dev/null | head -n 1; }
has_window() { [ -n "$(window_id)" ]; }
# The screen at the end (or at a failure) is kept as a test artefact.
shot() {
  [ -n "${TESSARIN_ARTIFACTS:-}" ] || return 0
  mkdir -p "$TESSARIN_ARTIFACTS"
  import -window root "$TESSARIN_ARTIFACTS/gui_triage_e2e$1.png" 2>/dev/null || true
}
e2e_fail() { shot -failed; echo "FAIL: $*" >&2; exit 1; }
# Like e2e_wait_for, but answers with a status instead of failing.
poll() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.1; done
}

out=$E2E_TMP/out
"$bin" >"$out" 2>"$E2E_TMP/err" &
E2E_PIDS+=($!)
e2e_wait_for 20 grep -q "Launching GUI" "$out"
e2e_start_probe
e2e_wait_for_grab "$out"

# A second start hands over to the first, whose window comes up. The focus
# event reaches only a connected listener, and the first instance's connects
# once its event loop runs: hand over again until the window shows.
for attempt in 1 2 3 4 5; do
  [ $attempt -lt 5 ] || e2e_fail "no window after a second start"
  "$bin" >/dev/null 2>&1 || e2e_fail "the second start failed"
  poll 2 has_window && break
done
win=$(window_id)
# No window manager: the X input focus is given by hand.
to_window() { xdotool windowfocus --sync "$win"; }

# What the window shows, from a picture of it (tests/e2e/window_look.py).
look() {
  import -window "$win" "$E2E_TMP/look.png" 2>/dev/null || return 1
  python3 "$here/../e2e/window_look.py" "$E2E_TMP/look.png" "$@"
}
# The sidebar's outline (a triage holds a clip, and the tag list has the keys):
# a long accent line down the window's left edge.
sidebar_lit() { look vruns '#4f8ef7' 300 | awk '$1 <= 3 { found = 1 } END { exit !found }'; }
sidebar_plain() { ! sidebar_lit; }
# The inbox outlined at its rename height (180 px; 130 otherwise).
inbox_renaming() { look vruns '#4f8ef7' 150 | awk '$1 > 3 && $3 >= 160 && $3 <= 185 { found = 1 } END { exit !found }'; }
# Accent-filled buttons: the add-tag form's "Save", or "Date" switched on.
accent_button() { look has '#1f3a6e'; }

# The ids of the clips a query lists, with content $2 when given.
clip_ids() {
  e2e_http "$api/clips/$1" | python3 -c '
import json, sys
for c in json.load(sys.stdin):
    if len(sys.argv) < 2 or c["content"] == sys.argv[1]: print(c["id"])' "${@:2}"
}
# Exit status 0 when clip $1 carries exactly the tags named $2 (comma-separated)
# and, given $3, has that title.
clip_is() {
  e2e_http "$api/clips/$1" | python3 -c '
import json, sys
c = json.load(sys.stdin)
ok = ",".join(t["name"] for t in c["tags"]) == sys.argv[1]
if len(sys.argv) > 2: ok = ok and c["title"] == sys.argv[2]
sys.exit(0 if ok else 1)' "${@:2}"
}
listed() { [ -n "$(clip_ids "$1" "$2")" ]; }
# Captures TEXT with the hot key (the probe window has the focus); its id in $id.
capture() {
  e2e_select primary "$1"
  e2e_press_hotkey "$out" || e2e_fail "the capture's key reached the probe window"
  e2e_wait_for 10 listed '?untagged_only=true' "$1"
  id=$(clip_ids '?untagged_only=true' "$1")
}

# 1. First run, no tag: Enter opens the add-tag form, the new tag files the
#    clip, and its card asks for the name.
e2e_select clipboard "not the selection"
text="ssh -N -L 5432:db.internal:5432 deploy@bastion.example.org"
capture "$text"
a=$id
to_window
e2e_wait_for 30 sidebar_lit
xdotool key Return
e2e_wait_for 30 accent_button
xdotool type --delay 5 "Servers"
xdotool key Return
e2e_wait_for 10 clip_is "$a" "Servers"
e2e_wait_for 30 inbox_renaming
name="Tunnel to the staging database"
xdotool type --delay 5 "$name"
xdotool key Return
e2e_wait_for 10 clip_is "$a" "Servers" "$name"
left_inbox() { ! clip_ids '?untagged_only=true' | grep -qx "$1"; }
e2e_wait_for 5 left_inbox "$a"
e2e_http "$api/clips/$a" | python3 -c '
import json, sys
c = json.load(sys.stdin)
sys.exit(0 if c["content"] == sys.argv[1] and c["source"] == "hotkey" else 1)' "$text" \
  || e2e_fail "the clip's content or source changed: $(e2e_http "$api/clips/$a")"
e2e_wait_for 30 sidebar_plain

# 2. A second tag, made with Ctrl+A outside a triage: the last-used tag stays
#    the one offered. Then Ctrl+Enter inside the window confirms (the tag list
#    treats it as Enter) instead of capturing: the agent answers nothing.
# (Escape first: the keyboard went to the search box with the editor, where
# Ctrl+A selects its text.)
xdotool key Escape ctrl+a
e2e_wait_for 30 accent_button
xdotool type --delay 5 "Home"
xdotool key Return
has_tag() { e2e_http "$api/tags/" | python3 -c 'import json, sys; sys.exit(0 if any(t["name"] == sys.argv[1] for t in json.load(sys.stdin)) else 1)' "$1"; }
e2e_wait_for 10 has_tag Home
no_accent_button() { ! accent_button; }
e2e_wait_for 30 no_accent_button
capture "second capture"
b=$id
to_window
e2e_wait_for 30 sidebar_lit
answers=$(e2e_agent_lines "$out")
xdotool key ctrl+Return
e2e_wait_for 10 clip_is "$b" "Servers"
[ "$(e2e_agent_lines "$out")" -eq "$answers" ] || e2e_fail "the agent took Ctrl+Enter in Tessarin's window: $(cat "$out")"

# 3. A capture while the name is typed only shows in the inbox; the rest of the
#    name still goes into the name, and the capture's triage starts after it.
e2e_wait_for 30 inbox_renaming
xdotool type --delay 5 "Half"
c=$(json_post /clips/ '{"title": "third", "content": "third capture"}' | field id)
# The inbox shows it (two card edges down the inbox's left side).
inbox_cards() { look vruns '#21262d' 30 | awk '$1 >= 230 && $1 <= 240 && $2 > 75 && $2 < 260 { print $2 }' | sort -un | awk 'NR == 1 || $1 > last + 10 { n++ } { last = $1 } END { print n + 0 }'; }
two_cards() { [ "$(inbox_cards)" -ge 2 ]; }
e2e_wait_for 30 two_cards
sidebar_plain || e2e_fail "the capture took the triage during the rename"
xdotool type --delay 5 " typed"
xdotool key Return
e2e_wait_for 10 clip_is "$b" "Servers" "Half typed"
e2e_wait_for 30 sidebar_lit
clip_is "$c" "" || e2e_fail "the waiting capture was filed: $(e2e_http "$api/clips/$c")"

# 4. Escape gives the triage up: the outline goes, and a later Enter files
#    nothing. Ctrl+D after it shows once the Enter has been handled.
xdotool key Escape
e2e_wait_for 30 sidebar_plain
xdotool key Return
xdotool key ctrl+d
e2e_wait_for 30 accent_button
clip_is "$c" "" || e2e_fail "Enter after Escape filed the clip: $(e2e_http "$api/clips/$c")"

shot ""
if grep -q "Hot-key listener" "$E2E_TMP/err"; then e2e_fail "listener failed: $(cat "$E2E_TMP/err")"; fi
echo "PASS"
