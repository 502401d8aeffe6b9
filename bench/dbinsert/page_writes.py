#!/usr/bin/python3
"""Page writes per insert of the instance insert bench, by page type and thread.

Runs vexo_dbinsert_bench under strace and counts the 16 KiB pwrite64 calls between
its "insert phase begins" and "insert phase ends" lines. The page type is the first
byte of the written page: 1 header, 2 page inventory, 3 transaction inventory,
4 pointer, 5 data, 6 index root, 7 b-tree, 8 blob, 9 generator, 10 SCN inventory.
With one writer the storing thread is the bench's main thread and every other
thread is the engine's; with several writers all threads are counted together.

Usage: page_writes.py BENCH [N [W]]   (default N 1000, W 1)
"""
import collections
import re
import subprocess
import sys
import tempfile

PAGE_SIZE = 16384
TYPES = {1: "header", 2: "page inventory", 3: "TIP", 4: "pointer", 5: "data", 6: "index root", 7: "b-tree",
         8: "blob", 9: "generator", 10: "SCN inventory"}
CALL = re.compile(r'^(\d+)\s+(\w+)\((\d+), "((?:\\x[0-9a-f]{2})*)"?[^,]*(?:, (\d+))?')


def main():
    bench = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    writers = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    with tempfile.NamedTemporaryFile(suffix=".trace") as trace:
        run = subprocess.run(["strace", "-f", "-xx", "-s", "24", "-e", "trace=pwrite64,write,fsync,fdatasync",
                              "-o", trace.name, bench, str(count), str(writers)], capture_output=True, text=True)
        sys.stdout.write(run.stdout)
        sys.stderr.write(run.stderr)
        if "insert phase ends" not in run.stdout:
            sys.exit(run.returncode or 1)
        lines = open(trace.name, encoding="ascii", errors="replace").read().splitlines()
    main_pid = None
    inside = False
    pages = collections.Counter()
    syncs = collections.Counter()
    for line in lines:
        m = CALL.match(line)
        if not m:
            continue
        pid, call, _fd, data, length = m.groups()
        raw = bytes.fromhex(data.replace("\\x", ""))
        if call == "write" and b"insert phase" in raw:
            inside = b"begins" in raw
            main_pid = pid
            continue
        if not inside:
            continue
        thread = "all" if writers > 1 else "storing" if pid == main_pid else "engine"
        if call in ("fsync", "fdatasync"):
            syncs[thread] += 1
        elif call == "pwrite64" and length and int(length) == PAGE_SIZE and raw:
            pages[(thread, TYPES.get(raw[0], "type %d" % raw[0]))] += 1
    total = sum(pages.values())
    print("page writes per insert: %.2f (%d in %d inserts)" % (total / count, total, count))
    for (thread, kind), n in sorted(pages.items(), key=lambda kv: (kv[0][0] != "storing", -kv[1])):
        print("  %-8s %-15s %6.2f" % (thread, kind, n / count))
    for thread, n in sorted(syncs.items()):
        print("  %-8s fsync calls   %6.2f" % (thread, n / count))


if __name__ == "__main__":
    main()
