#!/usr/bin/env bash
# The interface's longest unanswered _NET_WM_PING (bench/gui/ping_probe.py) for
# each user action, with N generated clips (nine in ten filed, so N/10 in the
# inbox) and one untagged 15 MB clip with two more versions. The real binary in
# its own network namespace, under Xvfb with a tray host; one line per figure.
#   bash bench/gui/actions.sh build/bin/tessarin N
. "$(dirname "$0")/../../tests/e2e/lib.sh" "$@"
[ -z "${BENCH_TRACE:-}" ] || set -x
bin=$(realpath "$1")
n=${2:-1000}
here=$(cd "$(dirname "$0")" && pwd)
gen=$(dirname "$bin")/backend_generate
api=http://127.0.0.1:8001
probe() { /usr/bin/python3 "$here/ping_probe.py" "$win" --settle 500 --timeout 300 "$@"; }
e2e_start_x tray

mkdir -p "$XDG_DATA_HOME/tessarin"
"$gen" "$XDG_DATA_HOME/tessarin/tessarin.db" "$n" 1 15360 >/dev/null

rss() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' /proc/$pid/status; }
visible() { xdotool search --onlyvisible --name '^Tessarin$' 2>/dev/null | head -n 1; }

# Launch to window shown: the window is asked forward until it shows.
t0=$(date +%s.%N)
"$bin" >"$E2E_TMP/out" 2>/dev/null &
pid=$!
E2E_PIDS+=($pid)
e2e_wait_for 60 grep -q "Launching GUI" "$E2E_TMP/out"
# Hidden and idle: memory first.
sleep 8
echo "idle RSS hidden: $(rss) MB"
until [ -n "$(visible)" ]; do curl -s -m 1 -X POST "$api/focus" >/dev/null || true; sleep 0.05; done
win=$(visible)
sleep 3
echo "idle RSS shown: $(rss) MB"
# Two more versions of the 15 MB clip (the newest untagged one), a line changed each time.
/usr/bin/python3 - "$api" <<'PY'
import json, sys, urllib.request
api = sys.argv[1]
def call(method, path, body=None):
    req = urllib.request.Request(api + path, data=None if body is None else json.dumps(body, ensure_ascii=False).encode(),
                                 method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=120) as r:
        return json.load(r)
page = call("GET", "/clips/?untagged_only=true&limit=1&order=newest")
big = page["clips"][0]
for n in (1, 2):
    lines = big["content"].split("\n")
    lines[len(lines) // (n + 1)] = f"changed line {n}"
    form = {k: big[k] for k in ("title", "content_type", "source", "notes")}
    form.update(content="\n".join(lines), tag_ids=[])
    call("PUT", f"/clips/{big['id']}", form)
    big = call("GET", f"/clips/{big['id']}")
PY

# A second process start to window shown, with the service up: the hand-over path.
kill -TERM $pid; wait $pid 2>/dev/null || true
t0=$(date +%s.%N)
"$bin" >"$E2E_TMP/out" 2>/dev/null &
pid=$!
E2E_PIDS+=($pid)
until [ -n "$(visible)" ]; do curl -s -m 1 -X POST "$api/focus" >/dev/null 2>&1 || true; sleep 0.01; done
t1=$(date +%s.%N)
echo "launch to window shown: $(echo "$t1 - $t0" | bc) s"
win=$(visible)
xdotool windowmove "$win" 0 0 windowsize "$win" 1200 700 windowfocus --sync "$win"
echo "start-up settling: $(probe --timeout 10)"

# Positions in the 1200 x 700 window at the screen's corner (no window manager).
click() { echo "xdotool mousemove --window $win $1 $2 click 1"; }
drags() {  # x, from y, to y: the scroll bar's thumb dragged PAGES times
  local cmd="" i
  for i in $(seq "$PAGES"); do
    cmd+="xdotool mousemove --window $win $1 $2 mousedown 1 mousemove --window $win $1 $3 mouseup 1; sleep 0.4; "
  done
  echo "$cmd"
}
PAGES=${PAGES:-20}

echo "capture arriving: $(probe -- curl -s -m 5 -o /dev/null -H 'Content-Type: application/json' \
  -d '{"title":"bench","content":"bench capture","content_type":"text","source":"hotkey"}' "$api/clips/")"
xdotool key --window "$win" Escape
sleep 1
# Another program creating clips back to back, as fast as the service answers.
echo "1,000 clips created back to back: $(probe --settle 1000 -- /usr/bin/python3 -c '
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", 8001)
for i in range(1000):
    c.request("POST", "/clips/", json.dumps({"title": "burst %d" % i, "content": "burst clip %d" % i}),
              {"Content-Type": "application/json"})
    c.getresponse().read()
')"
xdotool key --window "$win" Escape
sleep 1
echo "tag click: $(probe -- sh -c "$(click 40 119)")"
echo "All Clips: $(probe -- sh -c "$(click 40 93)")"
echo "search: $(probe -- sh -c "xdotool key --window $win ctrl+s; xdotool type --delay 20 quasarflux; sleep 1")"
echo "leaving search: $(probe -- xdotool key --window "$win" Escape)"

# The 15 MB clip, just above the capture at the end of the inbox: shown, then
# its history, then its diff (two versions since the first).
# Long texts land seconds later: the probe listens that long after each click.
echo "15 MB clip shown: $(probe --settle 6000 -- sh -c "$(click 470 110)")"
echo "its history: $(probe --settle 6000 -- sh -c "$(click 845 62)")"
echo "its diff: $(probe --settle 3000 -- sh -c "$(click 910 62)")"
xdotool mousemove --window "$win" 768 62 click 1
sleep 2

echo "feed, $PAGES drags to its end: $(probe -- sh -c "$(drags 716 250 695)")"
echo "inbox, $PAGES drags to its top: $(probe -- sh -c "$(drags 713 190 82)")"
echo "idle RSS shown after all: $(rss) MB"
[ -z "${BENCH_SHOTS:-}" ] || import -window root "$BENCH_SHOTS/end.png" 2>/dev/null || true
