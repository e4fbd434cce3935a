#!/usr/bin/python3
"""How long a window fails to answer the window manager's _NET_WM_PING.

A toolkit answers the ping from its interface thread, so the longest wait for an
answer is the longest time that thread was busy. This plays the window manager's
part: it sends a ping every INTERVAL ms to WINDOW and listens on the root window
for the answers (Qt sends them back there).

Usage (needs Debian's python3-xlib, hence /usr/bin/python3; DISPLAY set):
  ping_probe.py WINDOW_ID [--interval MS] [--settle MS] [--timeout S] [--json] -- COMMAND...
Runs COMMAND (the action to measure) while probing and goes on for SETTLE ms
after it ends (the window may still be busy with what the action set off), until
every ping sent by then has been answered; then prints the figures. Without COMMAND it probes for --timeout seconds.
Exit status 2 when a ping stays unanswered past --timeout.

Only one client may listen for SubstructureRedirect on the root window, so this
works where no window manager runs (Xvfb); it selects the notify masks only.
"""
import argparse
import json
import subprocess
import sys
import time

from Xlib import X, display
from Xlib.protocol import event


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("window", help="window id, decimal or 0x hex")
    parser.add_argument("--interval", type=float, default=5.0, help="ms between pings")
    parser.add_argument("--settle", type=float, default=300.0, help="ms of quiet after the action")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds before giving up")
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[:split])
    command = argv[split + 1:]

    d = display.Display()
    root = d.screen().root
    # Qt sends its answer with StructureNotify | SubstructureRedirect (older
    # toolkits with SubstructureNotify): listen for both notify kinds.
    root.change_attributes(event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    net_wm_ping = d.intern_atom("_NET_WM_PING")
    window_id = int(args.window, 0)
    window = d.create_resource_object("window", window_id)

    sent = {}       # stamp -> send time
    latencies = []  # (send time, latency) in seconds
    stamp = 0

    def ping():
        nonlocal stamp
        stamp += 1
        ev = event.ClientMessage(window=window, client_type=wm_protocols,
                                 data=(32, [net_wm_ping, stamp, window_id, 0, 0]))
        window.send_event(ev, event_mask=0)
        d.flush()
        sent[stamp] = time.perf_counter()

    def drain():
        while d.pending_events():
            e = d.next_event()
            if e.type != X.ClientMessage or e.client_type != wm_protocols:
                continue
            values = e.data[1]
            if values[0] != net_wm_ping or values[2] != window_id:
                continue
            t = sent.pop(values[1], None)
            if t is not None:
                latencies.append((t, time.perf_counter() - t))

    start = time.perf_counter()
    proc = subprocess.Popen(command) if command else None
    action_end = None
    deadline = start + args.timeout
    interval = args.interval / 1000.0
    next_ping = start
    status = 0
    while True:
        now = time.perf_counter()
        if now >= next_ping:
            ping()
            next_ping = now + interval
        drain()
        if proc is not None and action_end is None and proc.poll() is not None:
            action_end = time.perf_counter()
        if proc is None and now - start >= args.timeout:
            break
        if action_end is not None and now >= action_end + args.settle / 1000.0:
            cutoff = action_end + args.settle / 1000.0
            if not any(t <= cutoff for t in sent.values()):
                break
        if now > deadline:
            status = 2
            break
        time.sleep(min(interval, 0.001))

    # A ping still waiting counts for as long as it has waited.
    now = time.perf_counter()
    pending = [now - t for t in sent.values()]
    values = sorted([l for _, l in latencies] + pending)
    result = {
        "pings": len(values),
        "max_block_ms": round(values[-1] * 1000, 1) if values else None,
        "p50_ms": round(values[len(values) // 2] * 1000, 1) if values else None,
        "unanswered": len(pending),
        "action_ms": round(((action_end or now) - start) * 1000, 1),
        "command_status": proc.returncode if proc is not None else None,
    }
    if args.json:
        print(json.dumps(result))
    else:
        print(" ".join(f"{k}={v}" for k, v in result.items()))
    return status


if __name__ == "__main__":
    sys.exit(main())
