#!/usr/bin/env bash
# Another user on the same machine, before and while Tessarin runs:
# - holds the instance lock 127.0.0.1:19876: one line and a desktop
#   notification, the interface starts anyway on this user's own lock, and a
#   second start of this user still hands over to it;
# - serves a false event stream on [::1]:8001: the interface never listens to it;
# - calls the service: the connection is closed without an answer.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
e2e_start_x tray

visible_window() { xdotool search --onlyvisible --name '^Tessarin$' >/dev/null 2>&1; }

# notify-send stand-in: records its arguments.
mkdir "$E2E_TMP/bin"
cat >"$E2E_TMP/bin/notify-send" <<EOS
#!/bin/sh
printf '%s\n' "\$@" >>"$E2E_TMP/notified"
EOS
chmod +x "$E2E_TMP/bin/notify-send"
export PATH=$E2E_TMP/bin:$PATH

e2e_foreign_peer lock hold 127.0.0.1 19876
have_ipv6=false
if ip -6 addr show dev lo 2>/dev/null | grep -q '::1'; then
  have_ipv6=true
  e2e_foreign_peer stream stream ::1 8001
fi

first_out=$E2E_TMP/first
"$bin" >"$first_out" 2>"$E2E_TMP/first.err" &
first=$!
E2E_PIDS+=($first)
e2e_wait_for 20 grep -q "Launching GUI" "$first_out"
line="[Tessarin] Another user's program (uid 65534) holds 127.0.0.1:19876; Tessarin runs with a lock of this user's own."
e2e_wait_for 5 grep -qxF "$line" "$first_out"
[ "$(grep -c "holds 127.0.0.1:19876" "$first_out")" -eq 1 ] || e2e_fail "not one line: $(cat "$first_out")"
e2e_wait_for 5 grep -qF "holds 127.0.0.1:19876" "$E2E_TMP/notified"
[ "$(head -n 1 "$E2E_TMP/notified")" = Tessarin ] || e2e_fail "notification: $(cat "$E2E_TMP/notified")"
e2e_wait_for 20 curl -sf --max-time 3 http://127.0.0.1:8001/health -o /dev/null
sleep 1
kill -0 $first 2>/dev/null || e2e_fail "the interface did not start: $(cat "$first_out")"

# The false stream on [::1] sends focus_gui every 0.2 s: nothing comes forward.
if $have_ipv6; then
  sleep 2
  visible_window && e2e_fail "a false event reached the interface"
  [ "$(grep -c connection "$E2E_TMP/stream.log")" -eq 0 ] || e2e_fail "the listener connected to [::1]"
fi

# Another user calling the service gets no answer; this user does.
set +e
other_answer=$(setpriv --reuid=nobody --regid=nogroup --clear-groups \
  curl -s --max-time 3 -w '%{http_code}' http://127.0.0.1:8001/clips/ 2>/dev/null)
set -e
[ "$other_answer" = 000 ] || e2e_fail "another user got: $other_answer"
curl -sf --max-time 3 http://127.0.0.1:8001/clips/ >/dev/null || e2e_fail "this user got no answer"

# A second start of this user hands over to the first, as ever.
e2e_second_start_hands_over "$bin"
kill -0 $first 2>/dev/null || e2e_fail "the first instance ended"
echo "PASS"
