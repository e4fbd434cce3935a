#!/usr/bin/env bash
# The interface's longest unanswered _NET_WM_PING (bench/gui/ping_probe.py) for
# each action against a service that accepts connections and never answers
# (bench/gui/hung_bench.cpp): every service call runs in the background, so each
# figure stays near the probe's interval although each request waits for its 3 s
# time-out. Under Xvfb, in its own network namespace; one line per action.
#   bash bench/gui/hung_actions.sh build/bin/gui_hung_bench
. "$(dirname "$0")/../../tests/e2e/lib.sh" "$@"
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
e2e_start_x

fifo="$E2E_TMP/actions"
mkfifo "$fifo"
"$bin" <"$fifo" >"$E2E_TMP/out" 2>"$E2E_TMP/err" &
E2E_PIDS+=($!)
exec 4>"$fifo"
e2e_wait_for 60 grep -q . "$E2E_TMP/out"
win=$(head -n 1 "$E2E_TMP/out")
sleep 1

# Each action, then 4 s (the request's time-out and its failure landing) probed.
for action in "tag list" "tag created" "tag recoloured" "tag delete asked" "tag deleted" "capture filed" \
              "clip renamed" "clip copied" "clip deleted" "clip moved" "move menu" "notes saved" \
              "version restored" "clip shown" "recent clips" "recent copy"; do
  echo "$action: $(/usr/bin/python3 "$here/ping_probe.py" "$win" --settle 4000 --timeout 60 -- \
    sh -c "echo '$action' >&4")"
done
exec 4>&-
