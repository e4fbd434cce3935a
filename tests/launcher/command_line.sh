#!/usr/bin/env bash
# The command line: help, version and mistakes are answered by `tessarin` itself
# before anything starts (no process, no file, no focus of a running window);
# command words and Qt's own options still reach the program unchanged.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
version=$(cat "$(dirname "$bin")/../share/tessarin/version.txt")

# A copy of the front beside stand-ins for the programs it starts: each stand-in
# records how it was started, so a start shows as a file.
decoy=$E2E_TMP/decoy
mkdir "$decoy"
cp "$bin" "$decoy/tessarin"
for program in tessarin-app tessarin-capture; do
  printf '#!/bin/sh\nprintf "%%s\\n" "%s" "$@" >"%s/started"\n' "$program" "$decoy" >"$decoy/$program"
  chmod +x "$decoy/$program"
done

xdg_files() { find "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" -mindepth 1 | sort; }

# status # what the command does # its arguments
#   out:TEXT  prints TEXT as its first line on standard output, nothing on standard error
#   err:TEXT  prints TEXT as its first line on standard error, then the usage; nothing on standard output
#   run:NAME  starts NAME with the same arguments
cases=$(cat <<EOF
0#out:Usage: tessarin [--help | --version]#--help
0#out:Usage: tessarin [--help | --version]#-h
0#out:tessarin $version#--version
0#out:Usage: tessarin [--help | --version]#-platform offscreen --help
0#out:tessarin $version#-style Fusion --version
0#out:Usage: tessarin capture#capture --help
0#out:Usage: tessarin pick#pick --help
0#out:Usage: tessarin export [--format json|markdown] [FILE]#export --help
0#out:Usage: tessarin export [--format json|markdown] [FILE]#export --format json -h
0#out:Usage: tessarin import FILE#import --help
0#out:Usage: tessarin backup FILE#backup -h
2#err:tessarin: unknown command 'frobnicate'#frobnicate
2#err:tessarin: unknown command 'stray'#-platform offscreen stray
2#err:tessarin: unknown option '--frobnicate'#--frobnicate
2#err:tessarin: unknown option '--versions'#--versions
2#err:tessarin: unknown option '-x'#-x
2#err:tessarin: unknown option '--reverse=yes'#--reverse=yes
0#run:tessarin-app#
0#run:tessarin-app#-platform offscreen
0#run:tessarin-app#--platform=offscreen
0#run:tessarin-app#-display :7 -style Fusion -reverse
0#run:tessarin-app#-session 1234_5678 -qwindowgeometry 640x480+0+0
0#run:tessarin-app#-platform --help
0#run:tessarin-app#export --format markdown out.md
0#run:tessarin-app#import --format
0#run:tessarin-capture#capture
0#run:tessarin-capture#pick
EOF
)

while IFS='#' read -r want what args; do
  read -ra argv <<<"$args"
  before=$(xdg_files)
  rm -f "$decoy/started"
  set +e
  "$decoy/tessarin" "${argv[@]}" >"$E2E_TMP/out" 2>"$E2E_TMP/err"
  status=$?
  set -e
  label="tessarin $args"
  [ "$status" = "$want" ] || e2e_fail "$label: status $status, expected $want; $(cat "$E2E_TMP/err")"
  case $what in
    out:*)
      [ "$(head -n 1 "$E2E_TMP/out")" = "${what#out:}" ] || e2e_fail "$label printed: $(cat "$E2E_TMP/out")"
      [ ! -s "$E2E_TMP/err" ] || e2e_fail "$label wrote on standard error: $(cat "$E2E_TMP/err")"
      ;;
    err:*)
      [ "$(head -n 1 "$E2E_TMP/err")" = "${what#err:}" ] || e2e_fail "$label said: $(cat "$E2E_TMP/err")"
      grep -q '^Usage: tessarin \[--help | --version\]$' "$E2E_TMP/err" || e2e_fail "$label: no usage"
      [ ! -s "$E2E_TMP/out" ] || e2e_fail "$label wrote on standard output: $(cat "$E2E_TMP/out")"
      ;;
    run:*)
      [ -f "$decoy/started" ] || e2e_fail "$label started nothing"
      [ "$(cat "$decoy/started")" = "$(printf '%s\n' "${what#run:}" "${argv[@]}")" ] ||
        e2e_fail "$label started: $(cat "$decoy/started")"
      continue
      ;;
  esac
  [ ! -e "$decoy/started" ] || e2e_fail "$label started $(head -n 1 "$decoy/started")"
  [ "$(xdg_files)" = "$before" ] || e2e_fail "$label created files: $(diff <(echo "$before") <(xdg_files))"
done <<<"$cases"

# The real program gives the same answers and creates nothing.
for args in --help -h --version "export --help"; do
  read -ra argv <<<"$args"
  "$bin" "${argv[@]}" >"$E2E_TMP/real" 2>&1 || e2e_fail "tessarin $args failed"
  "$decoy/tessarin" "${argv[@]}" | cmp -s - "$E2E_TMP/real" || e2e_fail "tessarin $args printed: $(cat "$E2E_TMP/real")"
done
[ -z "$(xdg_files)" ] || e2e_fail "help created files: $(xdg_files)"

# A Qt option reaches the interface: without a display, only -platform lets it start.
(unset DISPLAY QT_QPA_PLATFORM; exec "$bin" -platform offscreen) >"$E2E_TMP/offscreen.out" 2>&1 &
pid=$!
e2e_wait_for 20 grep -q "Launching GUI" "$E2E_TMP/offscreen.out"
sleep 1
kill -0 $pid 2>/dev/null || e2e_fail "-platform offscreen did not start: $(cat "$E2E_TMP/offscreen.out")"
! grep -q "GUI error" "$E2E_TMP/offscreen.out" || e2e_fail "$(cat "$E2E_TMP/offscreen.out")"
kill -TERM $pid; wait $pid || true

# With a running instance, --help leaves its window alone; a plain start (the
# control) brings it up.
e2e_start_x
"$bin" >"$E2E_TMP/first.out" 2>&1 &
E2E_PIDS+=($!)
e2e_wait_for 20 grep -q "Launching GUI" "$E2E_TMP/first.out"
python3 "$here/event_log.py" 8001 >"$E2E_TMP/events" &
E2E_PIDS+=($!)
e2e_wait_for 10 grep -q connected "$E2E_TMP/events"
for args in --help -h --version "capture --help" "import --help" --frobnicate; do
  read -ra argv <<<"$args"
  "$bin" "${argv[@]}" >/dev/null 2>&1 || true
done
sleep 1
! grep -q focus_gui "$E2E_TMP/events" || e2e_fail "a help request reached the running window"
"$bin" >/dev/null 2>&1 || e2e_fail "the second start failed"
e2e_wait_for 10 grep -q focus_gui "$E2E_TMP/events"
echo "PASS"
