#!/usr/bin/env bash
# Idle resident memory of the whole tessarin process (service, agent, interface)
# whose interface loaded 1,000 clips at start, under Xvfb with a tray host, in a
# private network namespace.
#   bash bench/gui/idle_rss.sh build/bin/tessarin
. "$(dirname "$0")/../../tests/e2e/lib.sh" "$@"
bin=$(realpath "$1")
e2e_start_x tray

start() {
  "$bin" >"$E2E_TMP/out" 2>/dev/null &
  pid=$!
  E2E_PIDS+=($pid)
  e2e_wait_for 20 grep -q "Launching GUI" "$E2E_TMP/out"
}

# First run: seed the database (990 clips filed under a tag, 10 waiting in the inbox).
start
python3 - <<'PY'
import json, urllib.request

def call(method, path, body):
    req = urllib.request.Request("http://127.0.0.1:8001" + path, data=json.dumps(body).encode(),
                                 method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.load(r)

tag = call("POST", "/tags/", {"name": "work", "color": "#4f8ef7"})["id"]
for i in range(1000):
    form = {"title": f"Clip {i}", "content": f"Clip {i} " + "a" * 150, "content_type": "text", "source": "hotkey"}
    clip = call("POST", "/clips/", form)
    if i % 100 != 0:
        call("PUT", f"/clips/{clip['id']}", dict(form, notes=None, tag_ids=[tag]))
PY
kill -TERM $pid; wait $pid || true

# Second run: the interface loads what the first stored; measure once idle.
start
sleep 8
rss=$(awk '/^VmRSS:/ {print $2}' /proc/$pid/status)
hwm=$(awk '/^VmHWM:/ {print $2}' /proc/$pid/status)
awk -v r="$rss" -v h="$hwm" 'BEGIN { printf "tessarin idle RSS with 1000 clips loaded: %.1f MB (peak %.1f MB)\n", r / 1024, h / 1024 }'
