#!/usr/bin/env bash
# Without a display the interface cannot start: the real binary says why in its
# own lines and ends with status 0, instead of Qt aborting it (status 134).
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

check() {  # $1: what is missing, $2: the reason expected in the line
  local out=$E2E_TMP/out status
  set +e
  "$bin" >"$out" 2>"$E2E_TMP/err"
  status=$?
  set -e
  [ $status -eq 0 ] || e2e_fail "$1: exit status $status: $(cat "$out" "$E2E_TMP/err")"
  local launcher_lines expected
  launcher_lines=$(grep '^\[Tessarin\] ' "$out")
  expected=$'[Tessarin] Starting backend (threaded)...\n[Tessarin] Waiting for backend...\n[Tessarin] Backend ready.\n[Tessarin] Starting tray agent (threaded)...\n[Tessarin] Launching GUI...\n'"[Tessarin] GUI error: no display for the interface ($2)"$'\n[Tessarin] Shutdown complete.'
  [ "$launcher_lines" = "$expected" ] || e2e_fail "$1: unexpected output: $(cat "$out")"
}

check "no display at all" "WAYLAND_DISPLAY is not set; DISPLAY is not set"
DISPLAY=:4093 check "an X display nobody serves" "WAYLAND_DISPLAY is not set; cannot connect to the X display :4093"
echo "PASS"
