#!/usr/bin/env python3
"""The include graph of one source folder: its loops, and its includes that run up a layer.

    tools/include_graph.py src/tevik/log/commands
    tools/include_graph.py --edges src/tevik/log/commands   # also every arrow

A node is a file less its extension, so a .cpp and its .hpp count as one ("parser/readercore").
Only `#include "..."` lines that name a file inside the folder are arrows; a node's own header is
not one. A loop is a set of nodes that reach each other (printed with one path through them).

Layers come from the folder's `layers.txt` (or --layers FILE): one layer a line, lowest first,
each a list of node names or fnmatch patterns; a node takes the first line that names it. A node
may include nodes of its own layer and of lower ones; an include of a higher layer runs up, and
a node no line names is reported.

Exits 1 when there is a loop, an upward arrow or an unplaced node, 0 otherwise.
"""
import argparse
import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = (".hpp", ".cpp", ".h", ".cc")


def node_of(folder, path):
    return os.path.splitext(os.path.relpath(path, folder))[0].replace(os.sep, "/")


def collect(folder):
    """Nodes and arrows {node: {node, ...}} of the sources below `folder`."""
    folder = os.path.abspath(folder)
    files = []
    for base, dirs, names in os.walk(folder):
        dirs.sort()
        files += [os.path.join(base, name) for name in sorted(names) if name.endswith(SOURCES)]
    # Include paths are relative to an ancestor of the folder (src/ for "tevik/...").
    roots = []
    at = folder
    while True:
        roots.append(at)
        parent = os.path.dirname(at)
        if parent == at:
            break
        at = parent
    arrows = {node_of(folder, path): set() for path in files}
    for path in files:
        source = node_of(folder, path)
        with open(path, encoding="utf-8", errors="replace") as text:
            for name in INCLUDE.findall(text.read()):
                candidates = [os.path.join(os.path.dirname(path), name)] + [os.path.join(r, name) for r in roots]
                for candidate in candidates:
                    candidate = os.path.normpath(candidate)
                    if os.path.isfile(candidate):
                        if candidate.startswith(folder + os.sep):
                            target = node_of(folder, candidate)
                            if target != source:
                                arrows[source].add(target)
                        break
    return arrows


def loops(arrows):
    """The strongly connected components of more than one node (Tarjan, without recursion)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(arrows):
        if start in index:
            continue
        work = [(start, iter(sorted(arrows[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for succ in successors:
                if succ not in index:
                    index[succ] = low[succ] = counter
                    counter += 1
                    stack.append(succ)
                    on_stack.add(succ)
                    work.append((succ, iter(sorted(arrows[succ]))))
                    advanced = True
                    break
                if succ in on_stack:
                    low[node] = min(low[node], index[succ])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return sorted(found)


def cycle_through(arrows, members):
    """One path from the first member back to itself, inside the component (breadth first)."""
    inside = set(members)
    start = members[0]
    previous = {start: None}
    queue = [start]
    for node in queue:
        for succ in sorted(arrows[node] & inside):
            if succ == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if succ not in previous:
                previous[succ] = node
                queue.append(succ)
    return members


def read_layers(path):
    layers = []
    with open(path, encoding="utf-8") as text:
        for line in text:
            line = line.split("#", 1)[0].split()
            if line:
                layers.append(line)
    return layers


def layer_of(node, layers):
    for number, patterns in enumerate(layers):
        if any(fnmatch.fnmatchcase(node, pattern) for pattern in patterns):
            return number
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--layers", help="the layer file (default: FOLDER/layers.txt when present)")
    parser.add_argument("--edges", action="store_true", help="print every arrow too")
    args = parser.parse_args()

    arrows = collect(args.folder)
    faults = 0
    if args.edges:
        for source in sorted(arrows):
            for target in sorted(arrows[source]):
                print(f"arrow {source} -> {target}")

    components = loops(arrows)
    for members in components:
        print(f"loop of {len(members)}: {' -> '.join(cycle_through(arrows, members))}")
        print(f"  members: {' '.join(members)}")
    faults += len(components)
    if not components:
        print("no loops")

    layers_path = args.layers or os.path.join(args.folder, "layers.txt")
    if args.layers or os.path.isfile(layers_path):
        layers = read_layers(layers_path)
        placed = {node: layer_of(node, layers) for node in arrows}
        for node in sorted(n for n, layer in placed.items() if layer is None):
            print(f"not in a layer: {node}")
            faults += 1
        upward = [(s, t) for s in sorted(arrows) for t in sorted(arrows[s])
                  if placed[s] is not None and placed[t] is not None and placed[t] > placed[s]]
        for source, target in upward:
            print(f"upward: {source} (layer {placed[source] + 1}) -> {target} (layer {placed[target] + 1})")
        faults += len(upward)
        if not upward:
            print("no upward arrows")
    else:
        print(f"no layer file ({layers_path}): upward arrows not checked")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
