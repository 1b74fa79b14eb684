#!/usr/bin/env python3
"""Resident memory, start-up time and idle cost of the real receiver, under a private Xvfb.

  receiver_bench.py RECEIVER DEVSERVER [--idle SECONDS]

1. Signed in (credential file from the server's /login), window never shown: time from launch to
   "tray.ready" and to the relay connection, resident memory (RSS, PSS) once settled, then CPU time
   and context switches of every thread over the idle period (a receiver that wakes up periodically
   shows a steady stream of switches here).
2. The window shown by a second launch: resident memory of the receiver once the page has loaded,
   and of every process it started (the window's own process, the web engine's helpers).
Prints the figures; no thresholds.
"""
import argparse, os, shutil, subprocess, sys, tempfile, time

from bench_processes import (receiver_env, rss_kb, signed_in_home, start_dev_server,
                             start_xvfb, stop_all)


def pss_kb(pid):
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def context_switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            for line in open(f"/proc/{pid}/task/{tid}/status"):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def descendants(pid):
    """Every process below pid (the window's process and the web engine's helpers under it)."""
    found, todo = [], [pid]
    while todo:
        out = subprocess.run(["ps", "-o", "pid=,rss=,comm=", "--ppid", str(todo.pop())], capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            row = line.split(None, 2)
            found.append(row)
            todo.append(int(row[0]))
    return found


def wait_line(path, needle, timeout=60):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        with open(path, errors="replace") as f:
            if needle in f.read():
                return time.monotonic()
        time.sleep(0.005)
    raise SystemExit(f"'{needle}' did not appear in {path}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("receiver")
    ap.add_argument("server")
    ap.add_argument("--idle", type=float, default=60.0)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="heron-bench-")
    procs = []
    try:
        xvfb, display = start_xvfb()
        procs.append(xvfb)
        dev, api, _ = start_dev_server(args.server, "--port", "0")
        procs.append(dev)

        home = signed_in_home(work, api)
        env = receiver_env(display, home, api)
        log = os.path.join(work, "receiver.log")
        start = time.monotonic()
        receiver = subprocess.Popen([args.receiver], env=env, stdout=open(log, "w"), stderr=subprocess.STDOUT)
        procs.append(receiver)
        tray_ready = wait_line(log, "tray.ready") - start
        connected = wait_line(log, "relay.connected") - start
        time.sleep(3)
        pid = receiver.pid
        idle_rss, idle_pss = rss_kb(pid), pss_kb(pid)

        cpu0, cs0, t0 = cpu_seconds(pid), context_switches(pid), time.monotonic()
        samples = []
        while time.monotonic() - t0 < args.idle:
            time.sleep(min(5.0, args.idle))
            samples.append(context_switches(pid) - cs0)
        idle_s = time.monotonic() - t0
        cpu1, cs1 = cpu_seconds(pid), context_switches(pid)

        second = subprocess.run([args.receiver], env=env, capture_output=True, timeout=60)
        wait_line(log, "single_instance.second_launch")
        time.sleep(8)  # the web engine starts and the page loads
        shown_rss, shown_pss = rss_kb(pid), pss_kb(pid)
        helpers = descendants(pid)

        print("receiver_bench (Xvfb, signed in against heron-server)")
        print(f"  start-up: launch -> tray ready          {tray_ready * 1000:8.0f} ms")
        print(f"  start-up: launch -> relay connected     {connected * 1000:8.0f} ms")
        print(f"  idle, window never shown: RSS            {idle_rss / 1024:8.1f} MB   (PSS {idle_pss / 1024:.1f} MB)")
        print(f"  idle {idle_s:.0f} s: CPU time                   {(cpu1 - cpu0) * 1000:8.0f} ms")
        print(f"  idle {idle_s:.0f} s: context switches (all threads) {cs1 - cs0:5d}   cumulative every 5 s: {samples}")
        print(f"  second launch exit status               {second.returncode:8d}")
        print(f"  after the window was shown: RSS          {shown_rss / 1024:8.1f} MB   (PSS {shown_pss / 1024:.1f} MB)")
        for h in helpers:
            print(f"    started process {h[2]:<23} RSS {int(h[1]) / 1024:.1f} MB")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
