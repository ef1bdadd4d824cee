#!/usr/bin/env python3
"""Checks the app bundle's Info.plist and .icns as the build makes them.

usage: bundle_check.py INFO_PLIST ICNS VERSION
"""
import os
import plistlib
import re
import subprocess
import sys


def main():
    plist_path, icns_path, version = sys.argv[1:4]
    failures = []

    with open(plist_path, "rb") as f:
        info = plistlib.load(f)
    want = {
        "CFBundleName": "Vesk USB",
        "CFBundleDisplayName": "Vesk USB",
        "CFBundleIdentifier": "org.quarn.VeskUSB",
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "LSMinimumSystemVersion": "13.0",
        "NSHighResolutionCapable": True,
        "LSApplicationCategoryType": "public.app-category.utilities",
    }
    for key, value in want.items():
        if info.get(key) != value:
            failures.append(f"Info.plist {key}: {info.get(key)!r}, want {value!r}")
    # The names the bundle is laid out with.
    if not info.get("CFBundleExecutable"):
        failures.append("Info.plist has no CFBundleExecutable")
    if info.get("CFBundleIconFile") != os.path.basename(icns_path or ""):
        failures.append(f"Info.plist CFBundleIconFile {info.get('CFBundleIconFile')!r} "
                        f"does not name the icon {os.path.basename(icns_path or '')!r}")

    if not icns_path or not os.path.exists(icns_path):
        failures.append("no .icns was made: install rsvg-convert and png2icns (scripts/setup)")
    else:
        listing = subprocess.run(["icns2png", "-l", icns_path], capture_output=True, text=True)
        if listing.returncode != 0:
            failures.append(f"icns2png -l failed: {listing.stdout}{listing.stderr}")
        sizes = {int(a) for a, b in re.findall(r"'\w{4}' (\d+)x(\d+) 32-bit icon", listing.stdout) if a == b}
        missing = {16, 32, 128, 256, 512, 1024} - sizes
        if missing:
            failures.append(f"the icon lacks {sorted(missing)} px images; it has {sorted(sizes)}")

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("Info.plist and icon are as a Mac expects them")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
