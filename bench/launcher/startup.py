#!/usr/bin/env python3
"""Process start to "[Tessarin] Backend ready.", median over runs.

Usage (root, or with unshare's --map-root-user):
  unshare --net sh -c 'ip link set lo up; python3 bench/launcher/startup.py BIN [DB] [RUNS]'
DB, when given, is copied in as the user's database first (e.g. one with 100,000 clips);
without it every run creates a new database. Each run of BIN alternates with a run of
launcher_baseline (beside BIN), which only loads the same shared libraries and prints
the line, so that machine noise shows in both columns alike.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1]
db = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 15

baseline = os.path.join(os.path.dirname(binary), "launcher_baseline")


def until_ready(command, env):
    start = time.perf_counter()
    p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    elapsed = None
    for line in p.stdout:
        if line.startswith("[Tessarin] Backend ready."):
            elapsed = (time.perf_counter() - start) * 1000
            break
    p.send_signal(signal.SIGTERM)
    p.wait()
    return elapsed


times = []
base_times = []
for _ in range(runs):
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, "tessarin")
        os.makedirs(data, mode=0o700)
        if db:
            shutil.copy(db, os.path.join(data, "tessarin.db"))
        env = dict(os.environ, XDG_DATA_HOME=home, XDG_RUNTIME_DIR=home, QT_QPA_PLATFORM="offscreen")
        times.append(until_ready([binary], env))
        if os.path.exists(baseline):
            base_times.append(until_ready([baseline], env))

times.sort()
print(f"tessarin: runs={len(times)} median={statistics.median(times):.1f} ms min={times[0]:.1f} ms max={times[-1]:.1f} ms")
if base_times:
    base_times.sort()
    print(f"libraries alone: median={statistics.median(base_times):.1f} ms min={base_times[0]:.1f} ms")
