# Runs as root inside the fresh root, in a network namespace of its own, once
# the package is installed. Argument: the version the package carries.
set -eu
version=$1
fail() { echo "FAIL: $*" >&2; [ -f /tmp/tessarin.log ] && cat /tmp/tessarin.log >&2; exit 1; }
# Waits up to N tenths of a second for a command to succeed.
wait_for() {
  n=$1; shift
  until "$@" >/dev/null 2>&1; do
    n=$((n - 1)); [ "$n" -gt 0 ] || return 1; sleep 0.1
  done
}
ip link set lo up

[ "$(tessarin --version)" = "tessarin $version" ] || fail "--version: $(tessarin --version)"

export XDG_RUNTIME_DIR=/tmp/runtime DISPLAY=:5 QT_QPA_PLATFORM=xcb
mkdir -m 0700 "$XDG_RUNTIME_DIR"
Xvfb :5 -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
wait_for 100 xdpyinfo || fail "Xvfb did not start"
tessarin >/tmp/tessarin.log 2>&1 &
app=$!
trap 'kill $app $xvfb 2>/dev/null || true; wait $xvfb 2>/dev/null || true' EXIT
wait_for 300 curl -sf http://127.0.0.1:8001/health || fail "no service"

# No tray here: the window shows at once. Its class is what the menu entry names.
window_id() { xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "Tessarin": ("\([^"]*\)".*/\1/p' | head -n 1; }
has_window() { [ -n "$(window_id)" ]; }
wait_for 300 has_window || fail "no window: $(xwininfo -root -tree)"
desktop=/usr/share/applications/io.github.tessarin.Tessarin.desktop
class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
[ -n "$class" ] || fail "no StartupWMClass"
xprop -id "$(window_id)" WM_CLASS | grep -q "= \"$class\", \"$class\"$" ||
  fail "WM_CLASS $(xprop -id "$(window_id)" WM_CLASS), StartupWMClass $class"

text="packaged capture $$"
printf %s "$text" | xclip -selection primary -target UTF8_STRING -i >/dev/null 2>&1
selected() { [ "$(xclip -o -selection primary -target UTF8_STRING)" = "$text" ]; }
wait_for 50 selected || fail "xclip did not take the selection"
# The menu entry's Capture action, as a launcher would run it.
action=$(sed -n '/^\[Desktop Action Capture\]/,/^\[/s/^Exec=//p' "$desktop")
[ "$action" = "tessarin capture" ] || fail "the Capture action runs '$action'"
$action || fail "$action ended with $?"
curl -sf 'http://127.0.0.1:8001/clips/?untagged_only=true' | grep -qF "\"content\":\"$text\"" ||
  fail "no clip: $(curl -s 'http://127.0.0.1:8001/clips/?untagged_only=true')"

kill $app
wait $app || true
echo "in the fresh root: version, window class and capture"
