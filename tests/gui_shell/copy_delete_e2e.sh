#!/usr/bin/env bash
# Copy back and delete on a real desktop: a click on a clip's card and Ctrl+C
# put its content into both X selections (read back with xclip); the next
# Ctrl+Enter then captures nothing; Delete and the confirmation's Enter remove
# the clip from the service.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
export LC_ALL=C.UTF-8
e2e_start_x tray

api=http://127.0.0.1:8001
json_post() { e2e_http -f -H 'Content-Type: application/json' -d "$2" "$api$1"; }
field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
window_id() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1; }
shot() {
  [ -n "${TESSARIN_ARTIFACTS:-}" ] || return 0
  mkdir -p "$TESSARIN_ARTIFACTS"
  import -window root "$TESSARIN_ARTIFACTS/gui_shell_copy_delete_e2e$1.png" 2>/dev/null || true
}
e2e_fail() { shot -failed; echo "FAIL: $*" >&2; exit 1; }

out=$E2E_TMP/out
"$bin" >"$out" 2>"$E2E_TMP/err" &
E2E_PIDS+=($!)
e2e_wait_for 20 grep -q "Launching GUI" "$out"
e2e_start_probe
e2e_wait_for_grab "$out"

e2e_second_start_hands_over "$bin"
win=$(window_id Tessarin)

look() {
  import -window "$win" "$E2E_TMP/look.png" 2>/dev/null || return 1
  python3 "$here/../e2e/window_look.py" "$E2E_TMP/look.png" "$@"
}
# The top of the first inbox card: its left edge is a vertical line of the card
# border colour at the inbox's left side.
first_inbox_card_top() {
  look vruns '#21262d' 30 | awk '$1 >= 230 && $1 <= 240 && $2 > 75 && $2 < 260 { print $2 }' | sort -n | head -n 1
}
card_shown() { [ -n "$(first_inbox_card_top)" ]; }

# A stored clip whose text is not on any selection; it lands in the inbox.
text="copy me back: $(date +%N) ✓"
id=$(json_post /clips/ "$(python3 -c 'import json, sys; print(json.dumps({"title": "Copy back", "content": sys.argv[1]}))' "$text")" | field id)
[ -n "$id" ] || e2e_fail "the clip was not stored"
# The capture's triage holds the keyboard (and outlines the card in the accent
# colour); Escape ends it, and a click on the card gives the keys to the clip list.
sidebar_lit() { look vruns '#4f8ef7' 300 | awk '$1 <= 3 { found = 1 } END { exit !found }'; }
e2e_wait_for 30 sidebar_lit
xdotool windowfocus --sync "$win"
xdotool key Escape
e2e_wait_for 30 card_shown
top=$(first_inbox_card_top)
click_card() { xdotool mousemove --window "$win" 330 $((top + 18)) click 1; }
click_card
xdotool key ctrl+c
e2e_wait_for 10 e2e_selection_is clipboard "$text"
e2e_wait_for 10 e2e_selection_is primary "$text"

# Both selections hold the clip: the hot key finds nothing new to capture.
e2e_press_hotkey "$out" || e2e_fail "the hot key reached the probe window"
[ "$(grep -E '^(Captured: |Nothing new selected$|Failed to )' "$out" | tail -n 1)" = "Nothing new selected" ] \
  || e2e_fail "the copied clip was captured again: $(tail -n 3 "$out")"
count() { e2e_http "$api/clips/" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))'; }
[ "$(count)" -eq 1 ] || e2e_fail "a clip was added: $(e2e_http "$api/clips/")"

# Delete asks first; Enter confirms.
xdotool windowfocus --sync "$win"
click_card
xdotool key Delete
asked() { [ -n "$(window_id 'Delete clip')" ]; }
e2e_wait_for 10 asked
xdotool windowfocus --sync "$(window_id 'Delete clip')"
shot -dialog
xdotool key Return
gone() { [ "$(e2e_http -o /dev/null -w '%{http_code}' "$api/clips/$id")" = 404 ]; }
e2e_wait_for 10 gone
[ "$(count)" -eq 0 ] || e2e_fail "clips left: $(e2e_http "$api/clips/")"
no_card() { ! card_shown; }
e2e_wait_for 10 no_card

shot ""
echo "PASS"
