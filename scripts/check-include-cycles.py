#!/usr/bin/env python3
"""Reads the #include lines under src/ and fails when module folders include
each other in a cycle.

A module is a folder directly under src/ (src/platform/linux belongs to
src/platform); each file at src/ root is a module of its own. Includes are
resolved against the including file's folder first, then against src/.
Prints every cycle found (one strongly connected set of modules per line, with
one include that closes it) and exits 1; prints the module count and exits 0
when there is none.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def module_of(rel):
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else rel.rsplit(".", 1)[0]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src"))
    files = []
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith((".hpp", ".cpp", ".h")):
                files.append(os.path.relpath(os.path.join(folder, name), root))
    known = set(files)
    edges = {}
    witness = {}
    for rel in files:
        src_mod = module_of(rel)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                local = os.path.normpath(os.path.join(os.path.dirname(rel), target))
                if local in known:
                    resolved = local
                elif os.path.normpath(target) in known:
                    resolved = os.path.normpath(target)
                else:
                    continue
                dst_mod = module_of(resolved)
                if dst_mod == src_mod:
                    continue
                edges.setdefault(src_mod, set()).add(dst_mod)
                witness.setdefault((src_mod, dst_mod), f"{rel} -> {resolved}")
    modules = {module_of(r) for r in files}

    # Tarjan's strongly connected components.
    index, low, on_stack, stack, sccs = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                sccs.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for m in sorted(modules):
        if m not in index:
            visit(m)

    if not sccs:
        print(f"include cycles: none among {len(modules)} modules")
        return 0
    for comp in sccs:
        members = set(comp)
        print("include cycle: " + " <-> ".join(comp))
        for a in comp:
            for b in sorted(edges.get(a, ())):
                if b in members:
                    print(f"    {witness[(a, b)]}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
