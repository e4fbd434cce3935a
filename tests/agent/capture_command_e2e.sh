#!/usr/bin/env bash
# `tessarin capture`: one capture into the running Tessarin, from the primary
# selection of an X11 desktop (read in-process) and of a Wayland one (headless
# sway with wl-copy), only when the selection changed since the last capture,
# and one clear line when no Tessarin runs.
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

# Another argument: the usage line, status 2.
set +e
usage=$("$bin" capture now 2>&1 >/dev/null)
status=$?
set -e
[ "$status" -eq 2 ] || e2e_fail "extra argument: status $status"
[ "$usage" = "Usage: tessarin capture" ] || e2e_fail "extra argument: printed '$usage'"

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

# The same selection again: nothing new, status 1, nothing stored.
capture
[ "$status" -eq 1 ] || e2e_fail "the same selection: status $status"
[ "$out" = "Nothing new selected" ] || e2e_fail "the same selection: printed '$out'"
e2e_has_capture "$text" || e2e_fail "the same selection was stored twice"

# A selection copied with Ctrl+C as well (the clipboard holds the same text) is new.
text="Selected in a browser and copied out of habit"
e2e_select primary "$text"
e2e_select clipboard "$text"
capture
[ "$status" -eq 0 ] || e2e_fail "copied too: status $status ($out)"
[ "$out" = "Captured: $text" ] || e2e_fail "copied too: printed '$out'"
e2e_has_capture "$text" || e2e_fail "copied too: the clip is not in the service"

# A desktop binding repeating while the key is held: eight commands at once,
# one clip; the others find nothing new.
text="Held key, one clip"
e2e_select primary "$text"
pids=()
for i in $(seq 8); do
  "$bin" capture >"$E2E_TMP/held.$i" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
e2e_has_capture "$text" || e2e_fail "held key: not exactly one clip"
[ "$(cat "$E2E_TMP"/held.* | grep -cx "Captured: $text")" -eq 1 ] || e2e_fail "held key: $(cat "$E2E_TMP"/held.*)"
[ "$(cat "$E2E_TMP"/held.* | grep -cx "Nothing new selected")" -eq 7 ] || e2e_fail "held key: $(cat "$E2E_TMP"/held.*)"

# STRING alone is Latin-1.
printf 'caf\xe9 cr\xe8me' | xclip -selection primary -target STRING -i >/dev/null 2>&1
e2e_wait_for 5 sh -c '[ "$(xclip -o -selection primary -target TARGETS 2>/dev/null | grep -c UTF8_STRING)" -eq 0 ]'
capture
[ "$out" = "Captured: café crème" ] || e2e_fail "Latin-1: printed '$out'"
e2e_has_capture "café crème" || e2e_fail "Latin-1: the clip is not in the service"

# An image alone: no text, nothing stored.
before=$(e2e_http 'http://127.0.0.1:8001/clips/?untagged_only=true' | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
printf '\x89PNG\r\n\x1a\n' | xclip -selection primary -target image/png -i >/dev/null 2>&1
e2e_wait_for 5 sh -c 'xclip -o -selection primary -target TARGETS 2>/dev/null | grep -qx image/png'
capture
[ "$status" -eq 1 ] || e2e_fail "image: status $status"
[ "$out" = "The selection holds no text" ] || e2e_fail "image: printed '$out'"
after=$(e2e_http 'http://127.0.0.1:8001/clips/?untagged_only=true' | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
[ "$before" = "$after" ] || e2e_fail "image: something was stored"

# The last capture is kept in the user's private runtime folder.
[ "$(stat -c %a "$XDG_RUNTIME_DIR/tessarin")" = 700 ] || e2e_fail "runtime folder not 0700"
[ "$(stat -c %a "$XDG_RUNTIME_DIR/tessarin/last-capture")" = 600 ] || e2e_fail "last-capture not 0600"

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
