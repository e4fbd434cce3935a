# Shared harness for end-to-end tests of the real binary. Source it first thing:
#   . "$(dirname "$0")/lib.sh" "$@"
# It re-runs the calling script inside a private network namespace (so the fixed
# ports 8001 and 19876 never collide with another test or a running Tessarin),
# gives it temporary XDG folders and cleans up whatever it started.

if [ -z "${TESSARIN_E2E_NETNS:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net env TESSARIN_E2E_NETNS=1 bash "$0" "$@"
  else
    exec unshare --net --map-root-user env TESSARIN_E2E_NETNS=1 bash "$0" "$@"
  fi
fi
set -euo pipefail
ip link set lo up
E2E_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

E2E_TMP=$(mktemp -d /tmp/tessarin-e2e.XXXXXX)
export XDG_DATA_HOME=$E2E_TMP/data XDG_CONFIG_HOME=$E2E_TMP/config XDG_CACHE_HOME=$E2E_TMP/cache
export XDG_RUNTIME_DIR=$E2E_TMP/runtime
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY
E2E_PIDS=()
E2E_DIRS=()

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$E2E_TMP" "${E2E_DIRS[@]}"
}
trap e2e_cleanup EXIT

e2e_fail() { echo "FAIL: $*" >&2; exit 1; }

# Every test gets its own session bus, which starts no service on demand: the
# program's notifications and portal calls reach only what the test starts, and
# nothing is auto-launched that would outlive the test.
dbus-daemon --config-file="$E2E_LIB_DIR/../support/session-bus.conf" --nofork --print-address=3 \
  3>"$E2E_TMP/bus" 2>/dev/null &
E2E_PIDS+=($!)
for _ in $(seq 100); do grep -q . "$E2E_TMP/bus" 2>/dev/null && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$E2E_TMP/bus")
export DBUS_SESSION_BUS_ADDRESS

# Starts Xvfb on a free display and exports DISPLAY; with "tray", also a tray host.
# -noreset: an X server resets when its last client leaves, and a client that
# connects during the reset may hang or be refused (1 connection in 300 here,
# enough to lose the agent's connection after the xdpyinfo below).
e2e_start_x() {
  local fd_file=$E2E_TMP/display
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fd_file" >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  local i
  for i in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.05; done
  export DISPLAY=:$(tr -d '\n' <"$fd_file")
  export QT_QPA_PLATFORM=xcb
  until xdpyinfo >/dev/null 2>&1; do sleep 0.05; done
  if [ "${1:-}" = tray ]; then
    trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
    E2E_PIDS+=($!)
    # Qt embeds its icon whenever the tray comes; waiting for the tray's window
    # keeps the picture of each test alike.
    e2e_wait_for 10 e2e_tray_up
  fi
}
e2e_tray_up() { xdotool search --class trayer >/dev/null 2>&1; }

# Starts openbox on the display, set not to focus a new window of its own
# accord: a window comes forward only when asked. Returns once it manages
# windows (--startup runs after that).
e2e_start_openbox() {
  local rc=$E2E_TMP/openbox.xml ready=$E2E_TMP/openbox-ready
  printf '%s\n' '<?xml version="1.0"?>' \
    '<openbox_config xmlns="http://openbox.org/3.4/rc"><focus><focusNew>no</focusNew></focus></openbox_config>' >"$rc"
  openbox --sm-disable --config-file "$rc" --startup "touch $ready" >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  e2e_wait_for 10 test -e "$ready"
}

# The X window id (decimal) of the root's _NET_ACTIVE_WINDOW; 0 for none.
e2e_active_window() {
  local id
  id=$(xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | sed -n 's/.*window id # \(0x[0-9a-fA-F]*\).*/\1/p')
  printf '%d\n' "${id:-0}"
}
e2e_viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }

# Starts a headless sway and sets E2E_WAYLAND to the full path of its socket.
# sway refuses to run as root, so it runs as `nobody`; root clients connect
# through the full path. Where that cannot be done (not root), the test is
# skipped with status 77.
e2e_start_sway() {
  local dir
  dir=$(mktemp -d /tmp/tessarin-sway.XXXXXX)
  E2E_DIRS+=("$dir")
  chmod 755 "$dir"
  mkdir -m 0700 "$dir/runtime"
  : >"$dir/sway.conf"
  chmod 644 "$dir/sway.conf"
  if [ "$(id -u)" -ne 0 ] || ! chown nobody:nogroup "$dir/runtime" 2>/dev/null; then
    echo "SKIP: headless sway needs root to run as nobody" >&2
    exit 77
  fi
  setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin \
    XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/runtime" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
    sway -c "$dir/sway.conf" >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  local i
  for i in $(seq 200); do [ -S "$dir/runtime/wayland-1" ] && break; sleep 0.05; done
  if [ ! -S "$dir/runtime/wayland-1" ]; then
    echo "SKIP: headless sway did not start" >&2
    exit 77
  fi
  E2E_WAYLAND=$dir/runtime/wayland-1
}

# Waits until a condition command succeeds, or fails the test after N seconds.
e2e_wait_for() {
  local seconds=$1; shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $end ] || e2e_fail "timed out waiting for: $*"
    sleep 0.1
  done
}

e2e_http() { curl -s --max-time 3 "$@"; }

# Status 0 when the inbox holds exactly one clip with content $1, captured
# (source "hotkey") and titled with its first 50 characters.
e2e_has_capture() {
  e2e_http 'http://127.0.0.1:8001/clips/?untagged_only=true' | python3 -c '
import json, sys
clips = [c for c in json.load(sys.stdin) if c.get("content") == sys.argv[1]]
sys.exit(0 if len(clips) == 1 and clips[0].get("source") == "hotkey"
         and clips[0].get("title") == sys.argv[1][:50] else 1)' "$1"
}

# Runs a program of another user (nobody) in the background, from a folder it
# may read and write: $E2E_OTHER. tests/support/foreign_peer.py is copied there.
E2E_OTHER=$E2E_TMP/other
e2e_as_other_user() {
  if [ ! -d "$E2E_OTHER" ]; then
    chmod 0711 "$E2E_TMP"
    mkdir -m 0777 "$E2E_OTHER"
    cp "$(dirname "${BASH_SOURCE[0]}")/../support/foreign_peer.py" "$E2E_OTHER/"
  fi
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$@" &
  E2E_PIDS+=($!)
}

# Starts foreign_peer.py MODE ADDRESS PORT [FILE] as nobody; its lines go to
# $E2E_OTHER/NAME.log. Returns once it listens.
e2e_foreign_peer() {
  local name=$1; shift
  e2e_as_other_user /usr/bin/python3 "$E2E_OTHER/foreign_peer.py" "$@" >"$E2E_TMP/$name.log" 2>&1
  e2e_wait_for 10 grep -q ready "$E2E_TMP/$name.log"
}

# Like e2e_wait_for, but answers status 1 after N seconds instead of failing.
e2e_poll() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.1; done
}

e2e_window_shown() { xdotool search --onlyvisible --name '^Tessarin$' >/dev/null 2>&1; }

# A second start while an instance of this user runs: it hands over (status 0,
# the six launcher lines of that sequence) and the running window comes up. The
# focus event reaches only a connected listener, and the first instance's
# connects once its event loop runs: hand over again until the window shows.
e2e_second_start_hands_over() {
  local out status attempt
  local expected=$'[Tessarin] Starting backend (threaded)...\n[Tessarin] Waiting for backend...\n[Tessarin] Backend ready.\n[Tessarin] Starting tray agent (threaded)...\n[Tessarin] Launching GUI...\n[Tessarin] Shutdown complete.'
  for attempt in 1 2 3 4 5; do
    set +e
    out=$("$1" 2>/dev/null)
    status=$?
    set -e
    [ $status -eq 0 ] || e2e_fail "the second start ended with $status"
    [ "$(grep '^\[Tessarin\] ' <<<"$out")" = "$expected" ] || e2e_fail "second start printed: $out"
    e2e_poll 2 e2e_window_shown && return 0
  done
  e2e_fail "no window after a second start"
}

# Places TEXT into the X selection SEL ("primary" or "clipboard") and waits
# until it reads back: xclip leaves a forked copy of itself to serve the text,
# and the selection may not be owned yet when xclip returns.
e2e_select() {
  # Its forked copy must not hold the caller's output open.
  printf %s "$2" | xclip -selection "$1" -target UTF8_STRING -i >/dev/null 2>&1
  e2e_wait_for 5 e2e_selection_is "$1" "$2"
}
# The trailing "x" keeps line breaks at the end of the text in the comparison.
e2e_selection_is() { [ "$(xclip -o -selection "$1" -target UTF8_STRING 2>/dev/null; echo x)" = "${2}x" ]; }

# The number of presses the capture agent has answered in its output FILE.
e2e_agent_lines() { grep -cE '^(Captured: |Nothing new selected$|Failed to )' "$1" || true; }

# A window of the test's own (xev) with the X input focus: keys that no grab
# takes go there, and E2E_PROBE_KEYS logs them. Sets E2E_PROBE_WIN.
e2e_start_probe() {
  E2E_PROBE_KEYS=$E2E_TMP/probe-keys
  stdbuf -oL xev -name tessarin-key-probe -event keyboard >"$E2E_PROBE_KEYS" 2>/dev/null &
  E2E_PIDS+=($!)
  e2e_wait_for 10 e2e_probe_mapped
  E2E_PROBE_WIN=$(xdotool search --onlyvisible --name '^tessarin-key-probe$' | head -n 1)
  e2e_focus_probe
}
e2e_probe_mapped() { xdotool search --onlyvisible --name '^tessarin-key-probe$' >/dev/null 2>&1; }
e2e_focus_probe() { xdotool windowfocus --sync "$E2E_PROBE_WIN"; }
# Presses of Return (or keypad Enter) that reached the probe window.
e2e_probe_enters() { grep -A2 'KeyPress event' "$E2E_PROBE_KEYS" | grep -cE 'keysym 0xff(0d|8d),' || true; }

# Gives the probe the focus, presses KEY (default ctrl+Return) and waits for
# the outcome: the agent answers it (status 0), or the probe window receives it
# because no grab took it (status 1).
e2e_press_hotkey() {
  local out=$1 key=${2:-ctrl+Return}
  local lines enters
  e2e_focus_probe
  lines=$(e2e_agent_lines "$out")
  enters=$(e2e_probe_enters)
  xdotool key "$key"
  local end=$((SECONDS + 15))
  until [ "$(e2e_agent_lines "$out")" -gt "$lines" ]; do
    [ "$(e2e_probe_enters)" -le "$enters" ] || return 1
    [ $SECONDS -lt $end ] || e2e_fail "no answer to $key: $(cat "$out")"
    sleep 0.05
  done
}

# The agent prints its first line before it takes the hot key: until it holds
# it, a press goes to the focused window. Presses Ctrl+Enter (with empty
# selections: "Nothing new selected") until the agent answers one.
e2e_wait_for_grab() {
  local attempt
  for attempt in $(seq 100); do
    e2e_press_hotkey "$1" && return 0
  done
  e2e_fail "the agent never took the hot key"
}
