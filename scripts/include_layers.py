#!/usr/bin/env python3
"""The includes between the source folders, read from the #include lines, checked against the layers.

    python3 scripts/include_layers.py            # the table of edges; exit status 1 if one runs back up
    python3 scripts/include_layers.py --mermaid  # a mermaid graph of the edges no other path implies

Each folder has a rank; a file may include its own folder and folders of a lower rank only. An edge
from a folder to one of a higher rank (or to a folder of the same rank but another name) is printed
as running back up.
"""

import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Lowest first. Folders on one line share a rank and may not include each other.
LAYERS = [
    ["internal/util"],
    ["internal/constants", "config", "internal/appcontext"],
    ["internal/logger"],
    ["internal/db"],
    ["internal/entities"],
    ["internal/contract"],
    ["internal/validator", "internal/transformer"],
    ["internal/repository"],
    ["internal/processor"],
    ["internal/client"],
    ["internal/service"],
    ["internal/router"],
    ["internal/middleware"],
    ["internal/handler"],
    ["internal/app"],
    ["cmd/server"],
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def edges():
    counts = collections.Counter()
    for folder in RANK:
        for path in sorted((ROOT / folder).glob("*.[ch]pp")):
            for target in INCLUDE.findall(path.read_text()):
                to = str(pathlib.PurePosixPath(target).parent)
                if to != folder and to in RANK:
                    counts[(folder, to)] += 1
    return counts


def reduced(pairs):
    """The edges that no other path between the same folders implies (the transitive reduction)."""
    out = collections.defaultdict(set)
    for a, b in pairs:
        out[a].add(b)

    def reaches(start, goal, skip):
        seen, todo = set(), [n for n in out[start] if (start, n) != skip]
        while todo:
            n = todo.pop()
            if n == goal:
                return True
            if n not in seen:
                seen.add(n)
                todo.extend(out[n])
        return False

    return [(a, b) for a, b in pairs if not reaches(a, b, (a, b))]


def main():
    counts = edges()
    upward = [(a, b) for (a, b) in counts if RANK[b] >= RANK[a]]
    if "--mermaid" in sys.argv:
        print("graph BT")
        for a, b in sorted(reduced(list(counts)) if not upward else counts):
            arrow = "-. back up .->" if (a, b) in upward else "-->"
            print(f"  {a.split('/')[-1]} {arrow} {b.split('/')[-1]}")
    else:
        for (a, b), n in sorted(counts.items(), key=lambda e: (-RANK[e[0][0]], e[0])):
            mark = "  BACK UP" if (a, b) in upward else ""
            print(f"{a:24} -> {b:24} {n:3}{mark}")
        print(f"{len(counts)} folder edges, {len(upward)} running back up")
    return 1 if upward else 0


if __name__ == "__main__":
    sys.exit(main())
