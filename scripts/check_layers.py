#!/usr/bin/env python3
"""Checks that every #include "..." under src/ and tools/ points down the layers.

The layers are read from ARCHITECTURE.md, from the fenced block that follows the
line "Layers, top to bottom:". Each line of the block names one layer as a
space-separated list of folders (relative to the repository root); a file may
include files of its own folder and of any layer below its own, never of a
layer above it, and never of another folder of its own layer.

Exit status 0 when every include is allowed; otherwise 1, with one line per
offending include: FILE:LINE: folder 'X' (layer N) includes 'Y' (layer M).
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACK = "tools/pack"  # the builder includes from its own root: "base/bytes.h"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers(architecture):
    lines = open(architecture, encoding="utf-8").read().splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if line.strip() == "Layers, top to bottom:")
    except StopIteration:
        sys.exit(f"{architecture}: no line 'Layers, top to bottom:'")
    layers = []
    inside = False
    for line in lines[start + 1:]:
        if line.strip().startswith("```"):
            if inside:
                break
            inside = True
            continue
        if inside and line.strip():
            # "src/jvm src/app   # comment" -> ["src/jvm", "src/app"]
            layers.append(line.split("#", 1)[0].split())
    if not layers:
        sys.exit(f"{architecture}: the layer block is empty")
    return layers


def folder_of(path, folders):
    """The configured folder that holds path (longest match), or None."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def resolve(path, included):
    """Where an include leads: a name beside the file first, then from the
    include roots (the builder's own folder for the builder's files, then src/)."""
    roots = [os.path.dirname(path)]
    if path.startswith(PACK + "/"):
        roots.append(PACK)
    for root in roots:
        candidate = os.path.normpath(os.path.join(root, included))
        if os.path.exists(os.path.join(ROOT, candidate)):
            return candidate
    return os.path.normpath(os.path.join("src", included))


def main():
    layers = read_layers(os.path.join(ROOT, "ARCHITECTURE.md"))
    rank = {folder: n for n, layer in enumerate(layers) for folder in layer}
    failures = []
    unplaced = set()
    for top in ("src", "tools"):
        for directory, _, files in os.walk(os.path.join(ROOT, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".def", ".rc")):
                    continue
                path = os.path.relpath(os.path.join(directory, name), ROOT)
                own = folder_of(path, rank)
                if own is None:
                    unplaced.add(os.path.dirname(path))
                    continue
                with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        included = match.group(1)
                        target = resolve(path, included)
                        other = folder_of(target, rank)
                        if other is None or other == own:
                            continue
                        if rank[other] <= rank[own]:
                            failures.append(
                                f"{path}:{number}: folder '{own}' (layer {rank[own]}) includes "
                                f"'{included}' of '{other}' (layer {rank[other]})")
    for directory in sorted(unplaced):
        failures.append(f"{directory}: a source folder that no layer names (add it to ARCHITECTURE.md)")
    for failure in failures:
        print(failure)
    if failures:
        print(f"layer check: {len(failures)} problem(s)")
        return 1
    print("layer check: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
