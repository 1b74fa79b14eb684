"""What the Python benchmarks share: a private Xvfb, a signed-in receiver's home and environment,
resident memory, and stopping everything they started."""
import json, os, secrets, signal, subprocess, urllib.request

DEMO_EMAIL, DEMO_PASSWORD = "demo@heron.example", "heron-demo"


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def start_xvfb():
    """A private Xvfb; (process, display name)."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=[w], stderr=subprocess.DEVNULL)
    os.close(w)
    display = ":" + os.read(r, 16).decode().strip()
    os.close(r)
    return xvfb, display


def start_dev_server(server, *settings, stderr=None):
    """heron-server in its development mode on loopback; (process, its base URL, the scripting
    secret, which /dev/ requests carry in X-Heron-Dev-Secret). The secret travels in the
    environment, never on a command line."""
    secret = secrets.token_hex(16)
    proc = subprocess.Popen([server, "dev", *settings], stdout=subprocess.PIPE, stderr=stderr, text=True,
                            env=dict(os.environ, HERON_DEV_SECRET=secret))
    line = proc.stdout.readline()
    if "listening" not in line:
        raise SystemExit(f"heron-server did not start: {line!r}")
    return proc, line.split()[-1], secret


def signed_in_home(work, api):
    """A HOME under `work` holding the credential file of the demo account's sign-in at `api`."""
    req = urllib.request.Request(api + "/login", data=json.dumps(
        {"email": DEMO_EMAIL, "password": DEMO_PASSWORD, "deviceType": "desktop"}).encode(),
        headers={"content-type": "application/json"})
    tokens = json.loads(urllib.request.urlopen(req, timeout=60).read())
    home = os.path.join(work, "home")
    auth_dir = os.path.join(home, "Library", "Application Support", "heron-receiver")
    os.makedirs(auth_dir)
    with open(os.path.join(auth_dir, "auth.json"), "w", opener=lambda p, f: os.open(p, f, 0o600)) as f:
        json.dump({"access_token": tokens["accessToken"], "refresh_token": tokens["refreshToken"],
                   "email": DEMO_EMAIL}, f, separators=(",", ":"))
    return home


def receiver_env(display, home, api, **extra):
    """The receiver's environment against the server at `api` (http://host:port)."""
    env = dict(os.environ, DISPLAY=display, HOME=home, NO_COLOR="1",
               HERON_RELAY_WS=api.replace("http://", "ws://") + "/ws", HERON_API_BASE=api, **extra)
    if os.geteuid() == 0:
        env.update(QTWEBENGINE_DISABLE_SANDBOX="1", QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox")
    return env


def stop_all(procs):
    """SIGTERM to every process still running, latest first; SIGKILL to any not gone within 30 s."""
    procs = list(reversed(procs))
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
