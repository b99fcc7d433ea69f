#!/usr/bin/env python3
"""Checks that every include between the launcher's areas runs down their order.

The order is the first line of docs/architecture.md that lists areas joined by
" < ", bottom first. Each non-test source under apps/tarnwick/AREA may include
headers of its own area and of the areas before it, never of an area after it.
Usage: include_order.py REPO_ROOT [--listing]
With --listing it also prints how often each area includes each area below it.
"""
import collections
import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s+"tarnwick/([a-z_]+)/')
# Folders that hold no product code: fuzz targets build on everything.
NOT_AREAS = {"fuzz"}


def read_order(root):
    doc = os.path.join(root, "docs", "architecture.md")
    with open(doc, encoding="utf-8") as f:
        for line in f:
            words = [w.strip().strip("`") for w in line.strip().split(" < ")]
            if len(words) > 2 and all(re.fullmatch(r"[a-z_]+", w) for w in words):
                return words
    sys.exit(f"{doc}: no line names the launcher's areas as 'a < b < c'")


def is_test(parts):
    return "tests" in parts or "art" in parts


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    root = args[0] if args else "."
    order = read_order(root)
    rank = {area: i for i, area in enumerate(order)}
    base = os.path.join(root, "apps", "tarnwick")
    faults = []
    counts = collections.Counter()
    folders = sorted(d for d in os.listdir(base) if os.path.isdir(os.path.join(base, d)) and d not in NOT_AREAS)
    for folder in folders:
        if folder not in rank:
            faults.append(f"apps/tarnwick/{folder}: the folder is not in the order of docs/architecture.md")
    for folder in folders:
        if folder not in rank:
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(base, folder)):
            rel = os.path.relpath(dirpath, base).split(os.sep)
            if is_test(rel):
                continue
            for name in sorted(filenames):
                if not name.endswith((".cpp", ".h", ".c")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if target != folder:
                            counts[(folder, target)] += 1
                        if target not in rank:
                            faults.append(f"{os.path.relpath(path, root)}:{number}: includes unknown area '{target}'")
                        elif rank[target] > rank[folder]:
                            faults.append(f"{os.path.relpath(path, root)}:{number}: {folder} includes "
                                          f"{line.strip()[len('#include '):]}, which is above it ({target})")
    if "--listing" in sys.argv:
        for area in order:
            below = [f"{t} {n}" for (a, t), n in sorted(counts.items(), key=lambda kv: rank.get(kv[0][1], -1)) if a == area]
            print(f"{area}: {', '.join(below) if below else '-'}")
    if faults:
        print("\n".join(faults))
        print(f"{len(faults)} include(s) against the order {' < '.join(order)}")
        return 1
    print(f"every include follows {' < '.join(order)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
