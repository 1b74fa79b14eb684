#!/usr/bin/env python3
"""Resident memory, start-up time and idle cost of the real receiver, under a private Xvfb.

  receiver_bench.py RECEIVER DEVSERVER [--idle SECONDS]

1. Signed in (credential file from the devserver's /login), window never shown: time from launch to
   "tray.ready" and to the relay connection, resident memory (RSS, PSS) once settled, then CPU time
   and context switches of every thread over the idle period (a receiver that wakes up periodically
   shows a steady stream of switches here).
2. The window shown by a second launch: resident memory of the receiver once the page has loaded,
   and of every process it started (the window's own process, the web engine's helpers).
Prints the figures; no thresholds.
"""
import argparse, json, os, shutil, signal, subprocess, sys, tempfile, time, urllib.request


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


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
    ap.add_argument("devserver")
    ap.add_argument("--idle", type=float, default=60.0)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="heron-bench-")
    procs = []
    try:
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                pass_fds=[w], stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        os.close(w)
        display = ":" + os.read(r, 16).decode().strip()
        dev = subprocess.Popen([args.devserver, "--port", "0"], stdout=subprocess.PIPE, text=True)
        procs.append(dev)
        api = dev.stdout.readline().split()[-1]

        req = urllib.request.Request(api + "/login", data=json.dumps(
            {"email": "demo@heron.example", "password": "heron-demo", "deviceType": "desktop"}).encode(),
            headers={"content-type": "application/json"})
        tokens = json.loads(urllib.request.urlopen(req).read())
        home = os.path.join(work, "home")
        auth_dir = os.path.join(home, "Library", "Application Support", "heron-receiver")
        os.makedirs(auth_dir)
        with open(os.path.join(auth_dir, "auth.json"), "w", opener=lambda p, f: os.open(p, f, 0o600)) as f:
            json.dump({"access_token": tokens["accessToken"], "refresh_token": tokens["refreshToken"],
                       "email": "demo@heron.example"}, f, separators=(",", ":"))

        env = dict(os.environ, DISPLAY=display, HOME=home, NO_COLOR="1",
                   HERON_RELAY_WS=api.replace("http://", "ws://") + "/ws", HERON_API_BASE=api)
        if os.geteuid() == 0:
            env.update(QTWEBENGINE_DISABLE_SANDBOX="1", QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox")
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

        print("receiver_bench (Xvfb, signed in against heron-devserver)")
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
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
        for p in reversed(procs):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
