#!/usr/bin/env bash
# `tessarin capture`: one capture into the running Tessarin, from the primary
# selection of an X11 desktop (xclip) and of a Wayland one (headless sway with
# wl-copy), and one clear line when no Tessarin runs.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
export LC_ALL=C.UTF-8

# Runs `tessarin capture` with the given environment; sets status, out and err.
capture() {
  set +e
  env "$@" "$bin" capture >"$E2E_TMP/capture.out" 2>"$E2E_TMP/capture.err"
  status=$?
  set -e
  out=$(cat "$E2E_TMP/capture.out")
  err=$(cat "$E2E_TMP/capture.err")
}

# No Tessarin: one line, status 1, and nothing left running.
capture
[ "$status" -eq 1 ] || e2e_fail "no Tessarin: status $status"
[ "$out" = "Tessarin is not running: start it, then capture again" ] || e2e_fail "no Tessarin: printed '$out'"
[ -z "$err" ] || e2e_fail "no Tessarin: standard error '$err'"
if ss -ltn | grep -qE '127\.0\.0\.1:(8001|19876)'; then e2e_fail "capture started an instance"; fi

e2e_start_x
"$bin" >"$E2E_TMP/out" 2>"$E2E_TMP/err" &
running=$!
E2E_PIDS+=($running)
e2e_wait_for 20 grep -q "Launching GUI" "$E2E_TMP/out"

# X11: the primary selection through xclip.
text="Selected in an X11 window — ünïcode and all"
printf %s "$text" | xclip -selection primary -target UTF8_STRING -i
capture
[ "$status" -eq 0 ] || e2e_fail "X11: status $status ($out)"
[ "$out" = "Captured: $text" ] || e2e_fail "X11: printed '$out'"
e2e_has_capture "$text" || e2e_fail "X11: the clip is not in the service"

# Copied already: nothing new, status 1.
printf %s "$text" | xclip -selection clipboard -target UTF8_STRING -i
capture
[ "$status" -eq 1 ] || e2e_fail "nothing new: status $status"
[ "$out" = "Nothing new selected" ] || e2e_fail "nothing new: printed '$out'"

# Wayland: the primary selection of a sway session, as a key bound there runs it.
e2e_start_sway
text="Selected in a Wayland window"
WAYLAND_DISPLAY=$E2E_WAYLAND wl-copy --foreground --primary "$text" &
E2E_PIDS+=($!)
e2e_wait_for 10 sh -c "[ \"\$(WAYLAND_DISPLAY=$E2E_WAYLAND wl-paste --primary --no-newline)\" = '$text' ]"
capture WAYLAND_DISPLAY="$E2E_WAYLAND"
[ "$status" -eq 0 ] || e2e_fail "Wayland: status $status ($out)"
[ "$out" = "Captured: $text" ] || e2e_fail "Wayland: printed '$out'"
e2e_has_capture "$text" || e2e_fail "Wayland: the clip is not in the service"

# The running instance is the only one, and it is still there.
kill -0 "$running" || e2e_fail "the running Tessarin ended"
if grep -q "\[Tessarin\]" "$E2E_TMP/capture.out"; then e2e_fail "capture started the program"; fi
echo "PASS"
