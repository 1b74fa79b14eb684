#!/usr/bin/env python3
"""Checks the macOS bundle's Info.plist as the build generates it from app/shell.json.

Usage: check_bundle_plist.py INFO_PLIST SHELL_JSON EXECUTABLE
"""
import json
import pathlib
import plistlib
import sys


def main() -> int:
    plist_path, shell_path, executable = sys.argv[1:4]
    text = pathlib.Path(plist_path).read_text(encoding="utf-8")
    shell = json.loads(pathlib.Path(shell_path).read_text(encoding="utf-8"))
    info = plistlib.loads(text.encode("utf-8"))
    icns = [i for i in shell["bundle"]["icons"] if i.endswith(".icns")]

    expected = {
        "CFBundleExecutable": executable,
        "CFBundleIdentifier": shell["identity"]["identifier"],
        "CFBundleName": shell["identity"]["product_name"],
        "CFBundleShortVersionString": shell["identity"]["version"],
        "CFBundlePackageType": "APPL",
        # The bundle's icon, copied into Contents/Resources under its own name.
        "CFBundleIconFile": pathlib.PurePath(icns[-1]).name if icns else None,
        # Without it AppKit draws the windows at low resolution on Retina screens.
        "NSPrincipalClass": "NSApplication",
        "NSHighResolutionCapable": True,
        # A menu-bar accessory.
        "LSUIElement": True,
    }
    problems = [f"{key}: {info.get(key)!r}, expected {want!r}" for key, want in expected.items() if info.get(key) != want]
    if "@" in text:
        problems.append("a configure placeholder was left unreplaced")
    for p in problems:
        print(f"{plist_path}: {p}")
    print(f"bundle plist check: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
