#!/usr/bin/env bash
# Launch to the window viewable and active under openbox (set not to focus new
# windows), with focus requests 100 ms apart from the moment the service
# answers, at 0 and 10,000 clips; in a private network namespace.
#   bash bench/gui/activation.sh build/bin/tessarin build/bin/backend_generate [RUNS]
. "$(dirname "$0")/../../tests/e2e/lib.sh" "$@"
bin=$(realpath "$1")
generate=$(realpath "$2")
runs=${3:-5}
e2e_start_x
e2e_start_openbox

now_ms() { date +%s%3N; }
forward() {
  local w
  w=$(xdotool search --onlyvisible --name '^Tessarin$' 2>/dev/null | head -n 1)
  [ -n "$w" ] && [ "$(e2e_active_window)" = "$w" ]
}

db=$XDG_DATA_HOME/tessarin/tessarin.db
for clips in 0 10000; do
  rm -rf "$XDG_DATA_HOME/tessarin" "$E2E_TMP/seed"
  mkdir -p "$E2E_TMP/seed"
  "$generate" "$E2E_TMP/seed/tessarin.db" "$clips" >/dev/null
  times=()
  for _ in $(seq "$runs"); do
    rm -rf "$XDG_DATA_HOME/tessarin"
    mkdir -p -m 0700 "$XDG_DATA_HOME/tessarin"
    cp "$E2E_TMP/seed/tessarin.db" "$db"
    start=$(now_ms)
    "$bin" >/dev/null 2>&1 &
    pid=$!
    until curl -s -o /dev/null --max-time 1 http://127.0.0.1:8001/health; do sleep 0.01; done
    until forward; do
      curl -s -o /dev/null --max-time 1 -X POST http://127.0.0.1:8001/focus &
      sleep 0.1
      [ $(($(now_ms) - start)) -lt 60000 ] || { echo "no window in 60 s" >&2; break; }
    done
    times+=($(($(now_ms) - start)))
    kill -TERM $pid; wait $pid 2>/dev/null || true
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v clips="$clips" '
    { t[NR] = $1 } END { printf "%6d clips: median %d ms (min %d, max %d, %d runs)\n", clips, t[int((NR + 1) / 2)], t[1], t[NR], NR }'
done
