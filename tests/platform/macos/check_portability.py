#!/usr/bin/env python3
"""Flags platform-only calls in the sources that both the Linux and the macOS build compile.

A name that exists only on Linux (SOCK_CLOEXEC, MSG_NOSIGNAL, SO_PEERCRED, pipe2, /proc, ...) or
only on macOS (F_FULLFSYNC, SO_NOSIGPIPE, ...) must sit in a branch of the preprocessor that only
that platform takes:
  - a condition that names the platform (__linux__, __APPLE__, Q_OS_LINUX, Q_OS_MACOS, ...),
  - the #else of a condition that names the other one (the receiver is built for these two),
  - or a condition that tests the name itself (#ifdef MSG_NOSIGNAL).
Comments do not count; string literals do (paths such as "/proc/self").

It reads the text: a call reached through a macro or a helper defined elsewhere, or a Linux-only
behaviour behind a portable name (an abstract socket address, a flag's different meaning), is not
found. Platform folders (app/src/platform/x11, app/src/platform/wayland, app/src/platform/macos) and the
tests that only run under X11 or Wayland are not shared and are not scanned.

Usage: check_portability.py SOURCE_ROOT
"""
import pathlib
import re
import sys

# Folders and files compiled on both platforms, relative to the source root.
SHARED = ["app/src", "server", "tests/support", "tests/lib", "tests/protocol", "tests/auth", "tests/tray",
          "tests/account", "tests/relay", "tests/seal", "tests/injector", "tests/platform", "tests/probe", "bench"]
# Compiled for one platform only (their CMake files say so; inject_bench needs the X11 test support,
# server_bench and cluster_bench read /proc).
NOT_SHARED = ["app/src/platform/x11", "app/src/platform/wayland", "app/src/platform/linux_backend.cpp",
              "app/src/platform/macos", "tests/platform/x11", "tests/platform/wayland", "tests/platform/portal",
              "tests/platform/macos", "tests/shell", "tests/e2e", "tests/support/receiver_process.cpp",
              "tests/support/receiver_process.hpp", "tests/support/x11_window.cpp", "tests/support/x11_window.hpp",
              "tests/support/cdp_client.cpp", "tests/support/cdp_client.hpp", "tests/support/activation_launcher.cpp",
              "bench/inject_bench.cpp", "bench/server_bench.cpp", "bench/cluster_bench.cpp"]
SUFFIXES = {".c", ".cc", ".cpp", ".h", ".hpp"}

LINUX_ONLY = [
    "SOCK_CLOEXEC", "SOCK_NONBLOCK", "MSG_NOSIGNAL", "MSG_CMSG_CLOEXEC", "SO_PEERCRED", "SO_PASSCRED",
    "ucred", "accept4", "pipe2", "dup3", "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait",
    "inotify_init", "inotify_init1", "inotify_add_watch", "eventfd", "signalfd", "timerfd_create",
    "timerfd_settime", "memfd_create", "prctl", "PR_SET_PDEATHSIG", "O_PATH", "O_TMPFILE",
    "TCP_KEEPIDLE", "TCP_USER_TIMEOUT", "TCP_CONGESTION", "SOL_TCP", "gettid", "sched_getaffinity",
    "getrandom", "sendmmsg", "recvmmsg", "posix_fadvise", "CLOCK_BOOTTIME",
]
LINUX_ONLY_TEXT = [  # matched anywhere outside comments, strings included
    (re.compile(r'"/proc(/|")'), "/proc"),
    (re.compile(r'"/sys/'), "/sys"),
    (re.compile(r"#\s*include\s*<linux/"), "<linux/...>"),
    (re.compile(r"#\s*include\s*<sys/(epoll|inotify|eventfd|signalfd|timerfd|prctl|sysinfo)\.h>"), "a Linux-only header"),
]
APPLE_ONLY = [
    "F_FULLFSYNC", "SO_NOSIGPIPE", "TCP_KEEPALIVE", "LOCAL_PEERCRED", "xucred", "getpeereid",
    "kqueue", "kevent", "_NSGetExecutablePath", "proc_pidpath",
]
APPLE_ONLY_TEXT = [
    (re.compile(r"#\s*include\s*<(mach|libproc|CoreFoundation|dispatch)/"), "an Apple-only header"),
]

PLATFORM_MACROS = {
    "linux": {"__linux__", "__linux", "linux", "Q_OS_LINUX"},
    "apple": {"__APPLE__", "__MACH__", "Q_OS_MACOS", "Q_OS_MAC", "Q_OS_DARWIN", "Q_OS_APPLE"},
}
OTHER = {"linux": "apple", "apple": "linux"}


def strip_comments(text: str) -> str:
    """Blanks out comments, keeping string and character literals and the line structure."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and i + 1 < n and text[i + 1] == "/":
            while i < n and text[i] != "\n":
                i += 1
        elif c == "/" and i + 1 < n and text[i + 1] == "*":
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join("\n" if ch == "\n" else " " for ch in text[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def condition_names(cond: str):
    """(positive, negated) identifiers of a preprocessor condition."""
    positive, negated = set(), set()
    for m in re.finditer(r"(!\s*(?:defined\s*\(?\s*)?)?([A-Za-z_]\w*)", cond):
        name = m.group(2)
        if name == "defined":
            continue
        (negated if m.group(1) else positive).add(name)
    return positive, negated


class Branch:
    def __init__(self, cond: str):
        self.earlier = []  # (positive, negated) of the branches before this one in the chain
        self.current = condition_names(cond)
        self.is_else = False

    def next(self, cond, is_else):
        self.earlier.append(self.current)
        self.current = (set(), set()) if is_else else condition_names(cond)
        self.is_else = is_else

    def implies(self, platform: str, name: str) -> bool:
        positive, negated = self.current
        if name in positive:
            return True
        # "__linux__ || __APPLE__" is taken on both.
        if positive & PLATFORM_MACROS[platform] and not positive & PLATFORM_MACROS[OTHER[platform]]:
            return True
        if negated & PLATFORM_MACROS[OTHER[platform]]:
            return True
        # Taken only when every earlier branch was not: after "#if __APPLE__", the rest is Linux.
        return any(p & PLATFORM_MACROS[OTHER[platform]] or n & PLATFORM_MACROS[platform] for p, n in self.earlier)


def check_file(path: pathlib.Path, rel: str):
    problems = []
    stack = []
    lines = strip_comments(path.read_text(encoding="utf-8", errors="replace")).split("\n")
    for number, line in enumerate(lines, 1):
        directive = re.match(r"\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)", line)
        if directive:
            kind, rest = directive.group(1), directive.group(2)
            if kind == "if":
                stack.append(Branch(rest))
            elif kind == "ifdef":
                stack.append(Branch(f"defined({rest.strip()})"))
            elif kind == "ifndef":
                stack.append(Branch(f"!defined({rest.strip()})"))
            elif kind == "elif" and stack:
                stack[-1].next(rest, is_else=False)
            elif kind == "else" and stack:
                stack[-1].next("", is_else=True)
            elif kind == "endif" and stack:
                stack.pop()
            continue
        for platform, names, texts, label in (("linux", LINUX_ONLY, LINUX_ONLY_TEXT, "Linux-only"),
                                              ("apple", APPLE_ONLY, APPLE_ONLY_TEXT, "macOS-only")):
            if re.match(r"\s*#\s*include\b", line):
                header = re.search(r"<[^>]*>", line)
                found = [header.group(0) if header else "this header" for rx, _ in texts if rx.search(line)]
            else:
                found = [n for n in names if re.search(rf"\b{re.escape(n)}\b", line)]
                found += [what for rx, what in texts if rx.search(line)]
            for what in found:
                if not any(b.implies(platform, what) for b in stack):
                    problems.append(f"{rel}:{number}: {what} is {label}; put it behind a platform guard")
    return problems


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    root = pathlib.Path(sys.argv[1]).resolve()
    excluded = [root / p for p in NOT_SHARED]
    files = []
    for part in SHARED:
        base = root / part
        candidates = [base] if base.is_file() else sorted(base.rglob("*"))
        for f in candidates:
            if f.suffix in SUFFIXES and f.is_file() and not any(f == e or e in f.parents for e in excluded):
                files.append(f)
    problems = []
    for f in files:
        problems += check_file(f, str(f.relative_to(root)))
    for p in problems:
        print(p)
    print(f"portability check: {len(files)} shared file(s), {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
