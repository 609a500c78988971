#!/usr/bin/env python3
"""Instructions a callgrind profile spent in the code of chosen objects only.

usage: cg_object_cost.py CALLGRIND_OUT OBJECT_SUBSTRING

Sums the self cost (Ir) of every function whose object file name contains
OBJECT_SUBSTRING; the inclusive cost lines behind calls= are left out, so
time spent in other objects (the simulated firmware, the C library) called
from those functions does not count. Prints the total, then the functions
with the highest self cost.
"""
import re
import sys
from collections import defaultdict


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    path, wanted = sys.argv[1], sys.argv[2]
    objects, functions = {}, {}
    ob = fn = None
    skip_next_cost = False
    events = None
    per_function = defaultdict(int)
    name_re = re.compile(r"^\((\d+)\)(?: (.*))?$")

    def resolve(table, text):
        m = name_re.match(text)
        if not m:
            return text
        ident, name = m.group(1), m.group(2)
        if name is not None:
            table[ident] = name
        return table.get(ident, text)

    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("ob="):
                ob = resolve(objects, line[3:])
            elif line.startswith("cob="):
                resolve(objects, line[4:])
            elif line.startswith("fn="):
                fn = resolve(functions, line[3:])
            elif line.startswith("cfn="):
                resolve(functions, line[4:])
            elif line.startswith("calls="):
                skip_next_cost = True
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                if skip_next_cost:
                    skip_next_cost = False
                    continue
                parts = line.split()
                if len(parts) >= 2 and ob is not None and wanted in ob:
                    try:
                        per_function[fn] += int(parts[1])
                    except ValueError:
                        pass
    if events and events[0] != "Ir":
        print(f"first event is {events[0]}, not Ir", file=sys.stderr)
        return 1
    total = sum(per_function.values())
    print(f"{total:,} instructions in the driver module's own code")
    for name, cost in sorted(per_function.items(), key=lambda kv: -kv[1])[:8]:
        print(f"  {cost:>12,}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
