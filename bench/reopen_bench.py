"""Reopen time and size on disk of a folder database through the module.

For each record count (default 10000 and 50000, override with ZURUVER_BENCH_SIZES="n1,n2"):
load n records of 128-d vectors with short payloads, flush, close, then time the reopen plus one
get (what a user waits for before the first answer), three times, and report the best. Also
reports the size on disk (allocated blocks) of a fresh empty database and of each loaded one, and
the median time of creating an empty database folder (goal: under 50 ms) over 15 new folders.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/reopen_bench.py [folder]
"""

import os
import shutil
import sys
import tempfile
import time

import numpy as np
import zuruver_py

from bench_util import folder_size


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="zr_reopen_")
    os.makedirs(base, exist_ok=True)
    sizes = [int(s) for s in os.environ.get("ZURUVER_BENCH_SIZES", "10000,50000").split(",")]
    try:
        fresh = os.path.join(base, "fresh")
        c = zuruver_py.Client(fresh)
        c.close()
        print(f"fresh database: {folder_size(fresh) / 2**20:.2f} MiB")
        made = []
        for i in range(15):
            path = os.path.join(base, f"empty{i}")
            t0 = time.perf_counter()
            c = zuruver_py.Client(path)
            made.append((time.perf_counter() - t0) * 1e3)
            c.close()
            shutil.rmtree(path)
        made.sort()
        print(f"empty database folder created in {made[len(made) // 2]:.1f} ms (median), "
              f"{made[-1]:.1f} ms at most")
        rng = np.random.default_rng(7)
        for n in sizes:
            path = os.path.join(base, f"db{n}")
            vecs = rng.standard_normal((n, 128), dtype=np.float32)
            keys = [f"key-{i:08}" for i in range(n)]
            payloads = [f"memory record number {i} about topic {i % 97}" for i in range(n)]
            c = zuruver_py.Client(path)
            t0 = time.perf_counter()
            for s in range(0, n, 5000):
                c.put_batch_raw(vecs[s:s + 5000], keys[s:s + 5000], payloads=payloads[s:s + 5000],
                                namespaces=["bench"] * len(keys[s:s + 5000]))
            c.flush()
            load_s = time.perf_counter() - t0
            c.close()
            best = None
            for _ in range(3):
                t0 = time.perf_counter()
                c = zuruver_py.Client(path)
                c.memory.get("bench", keys[0])
                ms = (time.perf_counter() - t0) * 1e3
                c.close()
                best = ms if best is None else min(best, ms)
            print(f"n={n}: load {n / load_s:.0f} rows/s, reopen {best:.1f} ms, "
                  f"size {folder_size(path) / 2**20:.2f} MiB")
    finally:
        if len(sys.argv) <= 1:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
