#!/usr/bin/env python3
"""The relay killed under a signed-in receiver, again and again.

  relay_soak.py RECEIVER DEVSERVER [--restarts 100] [--seed N]

The real receiver runs under a private Xvfb, signed in against heron-server on a fixed loopback
port (its accounts and tokens kept in its database, across restarts). The server is killed
with SIGKILL at a random moment and restarted after a random pause, RESTARTS times. After each
restart one operation is sent through the scripting endpoint as soon as a desktop is there, and
must be acknowledged. Prints the time from each restart to the acknowledged operation (p50, p99,
max), operations lost, and the receiver's open file descriptors and resident memory at the start
and the end. No thresholds.
"""
import argparse, json, os, random, shutil, socket, subprocess, sys, tempfile, time, urllib.error, urllib.request

from bench_processes import (receiver_env, rss_kb, signed_in_home, start_dev_server,
                             start_xvfb, stop_all)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(url, body, timeout=15, headers=None):
    req = urllib.request.Request(url, data=json.dumps(body).encode(),
                                 headers={"content-type": "application/json", **(headers or {})})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, None
    except (urllib.error.URLError, ConnectionError, socket.timeout):
        return 0, None


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("receiver")
    ap.add_argument("server")
    ap.add_argument("--restarts", type=int, default=100)
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    rng = random.Random(args.seed)

    work = tempfile.mkdtemp(prefix="heron-soak-")
    port = free_port()
    api = f"http://127.0.0.1:{port}"
    state_dir = os.path.join(work, "state")
    procs = {}
    dev_headers = {}

    def start_server():
        dev, _, secret = start_dev_server(args.server, "--port", str(port), "--state-dir", state_dir,
                                          stderr=subprocess.DEVNULL)
        dev_headers["X-Heron-Dev-Secret"] = secret
        procs["dev"] = dev
        return time.monotonic()

    try:
        procs["xvfb"], display = start_xvfb()
        start_server()

        home = signed_in_home(work, api)
        env = receiver_env(display, home, api, HERON_LOG="info")
        log = open(os.path.join(work, "receiver.log"), "w")
        receiver = subprocess.Popen([args.receiver], env=env, stdout=log, stderr=subprocess.STDOUT)
        procs["receiver"] = receiver

        def acknowledged_op(op_id, deadline):
            """Sends one operation once a desktop is there; the acknowledgement, or None."""
            while time.monotonic() < deadline:
                status, ack = post(api + "/dev/op", {"sessionId": "dev", "opId": op_id, "op": {"kind": "nextField"},
                                                     "timeoutMs": 5000}, headers=dev_headers)
                if status == 200:
                    return ack
                if status == 504:
                    return None  # sent, never acknowledged
                time.sleep(0.005)  # no desktop yet
            return None

        if not acknowledged_op("warm-up", time.monotonic() + 60):
            raise SystemExit("the receiver never connected")
        time.sleep(1)
        pid = receiver.pid
        fds0, rss0 = open_fds(pid), rss_kb(pid)

        times, lost, statuses = [], 0, {}
        for i in range(args.restarts):
            time.sleep(rng.uniform(0, 1.5))  # the kill lands anywhere: idle, reconnecting, waiting
            procs["dev"].kill()
            procs["dev"].wait()
            time.sleep(rng.uniform(0, 1.0))
            restarted = start_server()
            ack = acknowledged_op(f"soak-{i}", restarted + 60)
            if ack is None:
                lost += 1
                continue
            statuses[ack.get("status")] = statuses.get(ack.get("status"), 0) + 1
            times.append((time.monotonic() - restarted) * 1000)
            print(f"  restart {i + 1:3d}: acknowledged after {times[-1]:7.0f} ms", file=sys.stderr)

        time.sleep(1)
        fds1, rss1 = open_fds(pid), rss_kb(pid)
        print(f"relay_soak: {args.restarts} kills and restarts of heron-server under the signed-in receiver")
        if times:
            print(f"  restart -> next operation acknowledged   p50 {percentile(times, 50):6.0f} ms   "
                  f"p99 {percentile(times, 99):6.0f} ms   max {max(times):6.0f} ms")
        print(f"  operations acknowledged {len(times)} ({statuses}), lost {lost}")
        print(f"  receiver open file descriptors           start {fds0:4d}   end {fds1:4d}")
        print(f"  receiver resident memory                 start {rss0 / 1024:6.1f} MB   end {rss1 / 1024:6.1f} MB")
        print(f"  receiver still running: {receiver.poll() is None}")
    finally:
        stop_all(procs.values())
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
