#!/usr/bin/env bash
# The real program on a Wayland session (headless sway): Ctrl+Enter through a
# stand-in desktop portal on the test's session bus; without a portal, the X11
# grab; with neither, one line naming `tessarin capture`, also as a
# notification (dunst).
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
export LC_ALL=C.UTF-8
e2e_start_x
e2e_start_sway
export WAYLAND_DISPLAY=$E2E_WAYLAND

select_text() {
  WAYLAND_DISPLAY=$E2E_WAYLAND wl-copy --foreground --primary "$1" &
  E2E_PIDS+=($!)
  e2e_wait_for 10 sh -c "[ \"\$(wl-paste --primary --no-newline)\" = '$1' ]"
}

# Starts the program with its output in $E2E_TMP/$1.out and .err; sets app.
start_tessarin() {
  local name=$1; shift
  env "$@" "$bin" >"$E2E_TMP/$name.out" 2>"$E2E_TMP/$name.err" &
  app=$!
  E2E_PIDS+=($app)
  e2e_wait_for 20 grep -q "Launching GUI" "$E2E_TMP/$name.out"
}
stop_tessarin() { kill "$app"; wait "$app" 2>/dev/null || true; }

# 1. The portal binds Ctrl+Enter (the user's choice of key is the desktop's).
/usr/bin/python3 "$here/portal_standin.py" "$E2E_TMP/calls" accept >"$E2E_TMP/portal.out" 2>&1 &
portal=$!
E2E_PIDS+=($portal)
e2e_wait_for 10 grep -q ready "$E2E_TMP/portal.out"
start_tessarin portal
e2e_wait_for 20 grep -q '"method": "BindShortcuts"' "$E2E_TMP/calls"
python3 - "$E2E_TMP/calls" <<'PY' || e2e_fail "BindShortcuts: $(cat "$E2E_TMP/calls")"
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1])]
bind = [c for c in calls if c["method"] == "BindShortcuts"]
assert [c["method"] for c in calls] == ["Register", "CreateSession", "BindShortcuts"]
assert calls[0]["app_id"] == "io.github.tessarin.Tessarin"
assert bind[0]["shortcuts"] == [["capture", {"description": "Capture the selected text",
                                             "preferred_trigger": "CTRL+Return"}]]
PY
text="Pressed through the portal"
select_text "$text"
dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
  io.github.tessarin.PortalStandIn.Activate string:capture >/dev/null
e2e_wait_for 10 e2e_has_capture "$text"
e2e_wait_for 5 grep -qxF "Captured: $text" "$E2E_TMP/portal.out"
# Nothing on standard error but the notice of a session without a tray (sway runs none).
[ -z "$(grep -vxF 'No system tray: Tessarin stays in its window (closing it quits Tessarin); Ctrl+Enter still captures.' \
  "$E2E_TMP/portal.err")" ] || e2e_fail "portal: $(cat "$E2E_TMP/portal.err")"
stop_tessarin
kill "$portal"
wait "$portal" 2>/dev/null || true  # its name is free only once it has gone

# 2. No portal: the X11 grab, which XWayland windows reach.
start_tessarin x11
e2e_wait_for 20 grep -qF "Global shortcuts portal unavailable: no desktop portal is running" "$E2E_TMP/x11.err"
text="Pressed through X11"
select_text "$text"
# The grab follows the line; press until it is there.
e2e_wait_for 10 sh -c "xdotool key ctrl+Return; sleep 0.3; grep -qxF 'Captured: $text' '$E2E_TMP/x11.out'"
e2e_has_capture "$text" || e2e_fail "X11 fallback: the clip is not in the service"
stop_tessarin

# 3. Neither portal nor X display for the agent: one line, and a notification
#    with the same text.
DISPLAY=$DISPLAY dunst >/dev/null 2>&1 &
E2E_PIDS+=($!)
e2e_wait_for 10 sh -c "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q 'boolean true'"
start_tessarin none -u DISPLAY QT_QPA_PLATFORM=offscreen
line='No global hot key: no desktop portal is running; bind a key to "tessarin capture" in the desktop'"'"'s keyboard settings'
e2e_wait_for 20 grep -qxF "$line" "$E2E_TMP/none.err"
notified() { dunstctl close-all; dunstctl history | grep -qF "No global hot key: no desktop portal is running"; }
e2e_wait_for 10 notified
stop_tessarin
echo "PASS"
