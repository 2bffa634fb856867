#!/usr/bin/env python3
"""Counts the road of one posted metric through the daemon's own code.

Reads what road_trace.cpp recorded while each of a few metrics was
posted (the calls made between its switching on and off) and prints the
calls, made on every one of those posts, between the project's own functions (namespace vexmoor): each (caller,
callee) pair once (a "move"), those whose two ends are in different
files, and the source files of the functions on the road (a .cpp and its
header count as one file). See run_metric_road_count.sh.

  count_metric_road.py PROGRAM TRACE... [-v]
"""
import os
import re
import subprocess
import sys
from collections import defaultdict


def resolve(program, addresses):
    """Function name and source file of each address (an offset in the program)."""
    addresses = list(addresses)
    out = subprocess.run(["addr2line", "-f", "-C", "-e", program] + [hex(a) for a in addresses],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    return {a: (out[2 * i], out[2 * i + 1].split(":")[0]) for i, a in enumerate(addresses)}


def stem(path):
    """The file's path in the project, without its extension; a header in
    core/include/ is one file with its .cpp."""
    parts = path.split("/")
    for i in range(len(parts)):
        candidate = "/".join(parts[i:])
        if os.path.isfile(candidate):
            path = candidate
            break
    path = path.replace("core/include/core/", "core/")
    return re.sub(r"\.(cpp|hpp)$", "", path)


def read_pairs(trace):
    with open(trace) as f:
        base = int(f.readline().split()[1], 16)
        return {tuple(int(x, 16) - base for x in line.split()) for line in f if line.strip()}


def main(program, traces, verbose):
    # What every traced post took: a timer that fired during one of them, or
    # a wait that one happened to make, is not the road.
    pairs = set.intersection(*(read_pairs(trace) for trace in traces))
    where = resolve(program, {a for pair in pairs for a in pair})
    edges = set()
    files = defaultdict(set)
    for site, callee in pairs:
        caller, caller_file = where[site]
        name, callee_file = where[callee]
        if caller.startswith("vexmoor::") and name.startswith("vexmoor::"):
            edges.add((caller, name, stem(caller_file), stem(callee_file)))
            files[stem(caller_file)].add(caller)
            files[stem(callee_file)].add(name)
    print(f"moves (caller, callee pairs of project functions): {len(edges)}")
    print(f"moves between files: {sum(1 for e in edges if e[2] != e[3])}")
    print(f"functions: {len({f for e in edges for f in e[:2]})}")
    print(f"files: {len(files)}")
    for name in sorted(files):
        print(f"  {name}: {len(files[name])} functions")
    if verbose:
        for caller, callee, a, b in sorted(edges):
            print(f"{a}: {caller}  ->  {b}: {callee}")


if __name__ == "__main__":
    main(sys.argv[1], [a for a in sys.argv[2:] if a != "-v"], "-v" in sys.argv)
