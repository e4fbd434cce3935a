#!/usr/bin/env bash
# Two starts at the same moment: one instance keeps both ports, the other hands
# over and ends with 0, and the survivor keeps a working service of its own.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
e2e_start_x

for round in 1 2 3; do
  "$bin" >"$E2E_TMP/a$round" 2>/dev/null & a=$!
  "$bin" >"$E2E_TMP/b$round" 2>/dev/null & b=$!
  # Exactly one of them ends (the one that handed over).
  end=$((SECONDS + 20))
  while kill -0 $a 2>/dev/null && kill -0 $b 2>/dev/null; do
    [ $SECONDS -lt $end ] || e2e_fail "round $round: neither start handed over"
    sleep 0.1
  done
  if kill -0 $a 2>/dev/null; then survivor=$a; other=$b; else survivor=$b; other=$a; fi
  set +e; wait $other; status=$?; set -e
  [ $status -eq 0 ] || e2e_fail "round $round: the second start ended with $status"
  sleep 0.5
  kill -0 $survivor 2>/dev/null || e2e_fail "round $round: the first instance died"
  curl -sf --max-time 3 http://127.0.0.1:8001/health >/dev/null || e2e_fail "round $round: the survivor has no service"
  ss -ltn | grep -q '127.0.0.1:19876' || e2e_fail "round $round: nobody holds the instance lock"
  kill -TERM $survivor; wait $survivor || true
done
echo "PASS"
