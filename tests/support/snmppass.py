#!/usr/bin/env python3
"""A stand-in for the host's management agents behind a real snmpd: a pass_persist program
that serves the cells a test writes into a JSON rows file (read again whenever it changes).

Rows file keys:
  cells      [[oid, type, value], ...]  served by GET and GETNEXT (oid with a leading dot)
  probe      {"oid": oid, "start": n, "step": k}: GET answers start, start + k, ...
  model      {"oid": oid, "value": text or null}: null answers GET with NONE
  hangAfter  answer this many GETNEXT requests, then stop answering anything (-1: never)
Counts start again whenever the rows change.
  back       true: every GETNEXT answers the first cell of the table asked about
  rpm        {"root": folder, "dbpath": "/var/lib/rpm"}: every package of that rpm database
             (queried again whenever its files change) is one more row of the software table
             after the cells' rows: name.arch, version-release and summary as a host agent
             lists them
Every probe reading since the start is counted in the file beside the rows file named like it
with ".probes" added (a component pass reads the probe twice).
"""
import bisect
import json
import os
import subprocess
import sys
import time

rows_path = sys.argv[1]
state = {"mtime": None, "rows": {}, "table": {}, "keys": [], "probe_reads": 0, "nexts": 0,
         "rpm_mark": None, "rpm_cells": [], "all_probe_reads": 0}
SOFTWARE = ".1.3.6.1.4.1.47311.11.2.7.2.1"


def oid_key(oid):
    return tuple(int(p) for p in oid.strip(".").split(".") if p)


def rows():
    try:
        st = os.stat(rows_path)
        mtime = (st.st_ino, st.st_mtime_ns)
    except OSError:
        return state["rows"]
    changed = mtime != state["mtime"]
    if changed:
        with open(rows_path) as f:
            state["rows"] = json.load(f)
        state["mtime"] = mtime
        state["probe_reads"] = 0
        state["nexts"] = 0
    if rpm_changed(state["rows"].get("rpm")) or changed:
        state["table"] = build_table(state["rows"])
        state["keys"] = sorted(state["table"])
    return state["rows"]


def rpm_changed(db):
    """True when the rpm database's files changed since the last query (then queried again)."""
    if not db:
        return False
    folder = os.path.join(db["root"], db.get("dbpath", "/var/lib/rpm").lstrip("/"))
    # A query of its own touches the shared-memory index and the lock (an install writes the
    # database or its log): those two left out, so that a query does not call for the next.
    try:
        mark = sorted((e.name, e.stat().st_mtime_ns, e.stat().st_size) for e in os.scandir(folder)
                      if not e.name.endswith("-shm") and not e.name.endswith(".lock"))
    except OSError:
        mark = None
    if mark == state["rpm_mark"]:
        return False
    state["rpm_mark"] = mark
    done = subprocess.run(["/usr/bin/rpm", "--root", db["root"], "--dbpath",
                           db.get("dbpath", "/var/lib/rpm"), "-qa", "--qf",
                           "%{NAME}.%{ARCH}\\t%{VERSION}-%{RELEASE}\\t%{SUMMARY}\\n"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace")
    state["rpm_cells"] = sorted(tuple(line.split("\t", 2)) for line in done.stdout.splitlines()
                                if line.count("\t") >= 2)
    return True


def rpm_rows(cells):
    """Software-table cells of the rpm database's packages, in rows after the cells' own."""
    prefix = oid_key(SOFTWARE)
    used = [k[-1] for k in (oid_key(c[0]) for c in cells)
            if len(k) == len(prefix) + 2 and k[:len(prefix)] == prefix]
    row = max(used, default=0)
    out = []
    for name, version, summary in state["rpm_cells"]:
        row += 1
        for column, kind, value in ((1, "integer", row), (2, "integer", 2), (3, "integer", 1),
                                    (4, "string", name), (5, "string", summary),
                                    (6, "string", "x"), (7, "string", "x"),
                                    (8, "string", version), (9, "string", "x")):
            out.append(("%s.%d.%d" % (SOFTWARE, column, row), kind, str(value)))
    return out


def build_table(r):
    cells = [(c[0], c[1], str(c[2])) for c in r.get("cells", [])]
    if r.get("rpm"):
        cells += rpm_rows(cells)
    table = {oid_key(c[0]): c for c in cells}
    model = r.get("model")
    if model and model.get("value") is not None:
        table[oid_key(model["oid"])] = (model["oid"], "string", model["value"])
    return table


def answer(out, cell):
    if cell is None:
        out.write("NONE\n")
    else:
        out.write("%s\n%s\n%s\n" % cell)
    out.flush()


def count_probe():
    """Writes the count of probe readings since the start beside the rows file."""
    state["all_probe_reads"] += 1
    path = rows_path + ".probes"
    with open(path + ".tmp", "w") as f:
        f.write(str(state["all_probe_reads"]))
    os.replace(path + ".tmp", path)


def hang_if_due():
    limit = rows().get("hangAfter", -1)
    if limit >= 0 and state["nexts"] >= limit:
        while True:
            time.sleep(60)


def main():
    out = sys.stdout
    for line in sys.stdin:
        command = line.strip()
        if command == "PING":
            out.write("PONG\n")
            out.flush()
        elif command == "get":
            oid = sys.stdin.readline().strip()
            r = rows()
            probe = r.get("probe")
            if probe and oid_key(oid) == oid_key(probe["oid"]):
                value = probe.get("start", 0) + state["probe_reads"] * probe.get("step", 0)
                state["probe_reads"] += 1
                count_probe()
                answer(out, (oid, "integer", str(value)))
            else:
                answer(out, state["table"].get(oid_key(oid)))
        elif command == "getnext":
            oid = sys.stdin.readline().strip()
            hang_if_due()
            state["nexts"] += 1
            table, keys = state["table"], state["keys"]
            asked = oid_key(oid)
            if rows().get("back"):
                # The first cell of the table asked about, whatever was asked.
                asked = asked[:12]
            at = bisect.bisect_right(keys, asked)
            answer(out, table[keys[at]] if at < len(keys) else None)
        elif command == "set":
            sys.stdin.readline()
            sys.stdin.readline()
            out.write("not-writable\n")
            out.flush()
        elif command == "":
            break


if __name__ == "__main__":
    main()
