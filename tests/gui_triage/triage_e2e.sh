#!/usr/bin/env bash
# Capture triage on a real desktop: with the window up and a last-used tag, a
# hot-key capture, Enter on the tag list, a typed name and Enter file the clip:
# the service then holds it tagged and named, and the inbox no longer lists it.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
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

# The sidebar reads the tags once, when the window is built: they are stored
# first, by the service alone (or a first run of the binary), which then ends.
healthy() { e2e_http -f "$api/health" >/dev/null; }
seeder=${TESSARIN_SERVICE:-}
[ -x "$seeder" ] || seeder=$bin
"$seeder" >/dev/null 2>&1 &
seed_pid=$!
E2E_PIDS+=($seed_pid)
e2e_wait_for 20 healthy
json_post /tags/ '{"name": "Home", "color": "#d29922"}' >/dev/null || e2e_fail "tag not created"
work=$(json_post /tags/ '{"name": "Work", "color": "#3fb950"}' | field id)
e2e_http -f -X POST "$api/settings/last_tag?value=$work" >/dev/null || e2e_fail "last tag not stored"
kill "$seed_pid"
wait "$seed_pid" 2>/dev/null || true
e2e_wait_for 10 eval '! healthy'

out=$E2E_TMP/out
"$bin" >"$out" 2>"$E2E_TMP/err" &
E2E_PIDS+=($!)
e2e_wait_for 20 grep -q "Tessarin agent running" "$out"
e2e_wait_for 10 grep -q "Launching GUI" "$out"

# A second start hands over to the first, whose window comes up. The focus
# event reaches only a connected listener, and the first instance's connects
# once its event loop runs: hand over again until the window shows.
for attempt in 1 2 3 4 5; do
  [ $attempt -lt 5 ] || e2e_fail "no window after a second start"
  "$bin" >/dev/null 2>&1 || e2e_fail "the second start failed"
  poll 2 has_window && break
done
win=$(window_id)
# No window manager: the X input focus must be given by hand for keys to reach Qt.
xdotool windowfocus --sync "$win"
focused() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$win" ]; }
e2e_wait_for 5 focused

# The ids of the clips a query lists, with content $2 when given.
clip_ids() {
  e2e_http "$api/clips/$1" | python3 -c '
import json, sys
for c in json.load(sys.stdin):
    if len(sys.argv) < 2 or c["content"] == sys.argv[1]: print(c["id"])' "${@:2}"
}

text="ssh -N -L 5432:db.internal:5432 deploy@bastion.example.org"
printf %s "not the selection" | xclip -selection clipboard -target UTF8_STRING -i
printf %s "$text" | xclip -selection primary -target UTF8_STRING -i
xdotool key ctrl+Return
captured() { [ -n "$(clip_ids '?untagged_only=true' "$text")" ]; }
e2e_wait_for 10 captured
id=$(clip_ids '?untagged_only=true' "$text")

clip_json() { e2e_http "$api/clips/$id"; }
# Exit status 0 when the clip carries exactly the tags $1 (comma-separated ids)
# and, given $2, has that title.
clip_is() {
  clip_json | python3 -c '
import json, sys
c = json.load(sys.stdin)
ok = ",".join(str(t["id"]) for t in c["tags"]) == sys.argv[1]
if len(sys.argv) > 2: ok = ok and c["title"] == sys.argv[2]
sys.exit(0 if ok else 1)' "$@"
}

# The tag list takes the keyboard when the creation event is handled, which may
# come after the clip is listed; a Return that lands earlier goes elsewhere and
# tags nothing, so it is pressed again until the clip is filed.
sleep 0.3
for attempt in 1 2 3 4; do
  [ $attempt -lt 4 ] || e2e_fail "Return did not tag clip $id with the last-used tag: $(clip_json)"
  xdotool key Return
  poll 3 clip_is "$work" && break
done

# The card's rename editor opens 100 ms after the tagging update.
sleep 1.5
name="Tunnel to the staging database"
xdotool type --delay 5 "$name"
xdotool key Return
e2e_wait_for 10 clip_is "$work" "$name"
left_inbox() { ! clip_ids '?untagged_only=true' | grep -qx "$id"; }
e2e_wait_for 5 left_inbox
clip_json | python3 -c '
import json, sys
c = json.load(sys.stdin)
sys.exit(0 if c["content"] == sys.argv[1] and c["source"] == "hotkey" else 1)' "$text" \
  || e2e_fail "the clip's content or source changed: $(clip_json)"
# The move to the feed takes 300 + 200 ms; let it show in the picture.
sleep 0.8
shot ""
if grep -q "Hot-key listener" "$E2E_TMP/err"; then e2e_fail "listener failed: $(cat "$E2E_TMP/err")"; fi
echo "PASS"
