#!/usr/bin/env python3
"""Type-checks every Objective-C++ source of the receiver (app/src/**/*.mm) on Linux.

clang compiles each file with -fsyntax-only as Objective-C++ with automatic reference counting,
against our own declarations of the Apple APIs (tests/macos_api) and the include directories and
definitions of the shell. Any error or warning fails the check. It proves that the sources are
well-formed and call the declared APIs with the declared types; it cannot prove that the
declarations match the real SDK, nor anything about run-time behaviour.

Usage: check_objcxx.py --clang CLANG --api-dir DIR --source-dir DIR
                        --project-dirs 'DIR|DIR' --includes 'DIR|...' --defines 'NAME=VALUE|...'
(lists separated by |, as CMake's generator expressions hand them over).
"""
import argparse
import pathlib
import shutil
import subprocess
import sys


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--clang", required=True)
    parser.add_argument("--api-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--project-dirs", default="")
    parser.add_argument("--includes", default="")
    parser.add_argument("--defines", default="")
    args = parser.parse_args()

    clang = shutil.which(args.clang)
    if clang is None:
        print(f"objcxx check: {args.clang} not found (scripts/setup installs clang-16 and libc++-16-dev)")
        return 1

    sources = sorted(pathlib.Path(args.source_dir).rglob("*.mm"))
    if not sources:
        print(f"objcxx check: no .mm sources under {args.source_dir}")
        return 1

    # libc++, as on a Mac; Debian's libstdc++ 12 hides std::expected from clang 16.
    flags = [
        "-fsyntax-only", "-x", "objective-c++", "-std=c++2b", "-stdlib=libc++",
        "-fobjc-arc", "-fobjc-runtime=gnustep-2.0", "-fblocks",
        "-Wall", "-Wextra", "-Werror",
        "-I", args.api_dir,
    ]
    # Our own headers are checked like the sources; the libraries' headers are system headers, and
    # the compiler's implicit directories stay where the compiler puts them (libc++ needs that).
    ours = [pathlib.Path(d).resolve() for d in args.project_dirs.split("|") if d]
    for d in dict.fromkeys(i for i in args.includes.split("|") if i):
        path = pathlib.Path(d).resolve()
        if str(path) in ("/usr/include", "/usr/local/include"):
            continue
        flags += ["-I" if any(path.is_relative_to(o) for o in ours) else "-isystem", str(path)]
    for d in dict.fromkeys(args.defines.split("|")):
        if d:
            flags.append("-D" + d)

    failed = 0
    for src in sources:
        result = subprocess.run([clang, *flags, str(src)], capture_output=True, text=True)
        status = "ok" if result.returncode == 0 else "FAILED"
        print(f"{status}: {src}")
        if result.returncode != 0:
            failed += 1
            sys.stdout.write(result.stdout)
            sys.stdout.write(result.stderr)
    print(f"objcxx check: {len(sources)} file(s), {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
