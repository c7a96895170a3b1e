#!/usr/bin/env python3
"""count() and a DOZ FROM at scale: CPU time per call on one namespace of --records records.

Run by hand (never by the tests) with the module built:
    PYTHONPATH=build/python /usr/bin/python3 bench/count_bench.py [--records 100000]

One namespace of small records (4-d vectors, a payload, metadata "color" red on 5 % of them) is
loaded into a fresh database folder (kelpo), then each call is timed --calls times and the
median CPU time of the process per call is printed (and the wall time beside it):
  * count(ns): the whole namespace;
  * count(ns, {"color": "red"}): an equality filter matching 5 %;
  * count(ns, {"color": "blue"}): one matching 95 %;
  * count after one more put (a write between counts), without and with the filter;
  * query("FROM nothing_here"): an entity nothing matches;
  * query("FROM <ns>"): every row of the namespace.
Run it against two builds of the module to compare them.
"""
import argparse
import shutil
import statistics
import tempfile
import time

import numpy as np

import zuruver_py


def timed(fn, calls):
    cpu, wall = [], []
    out = None
    for _ in range(calls):
        c0, w0 = time.process_time(), time.perf_counter()
        out = fn()
        cpu.append(time.process_time() - c0)
        wall.append(time.perf_counter() - w0)
    return statistics.median(cpu), statistics.median(wall), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=100_000)
    ap.add_argument("--calls", type=int, default=7)
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="count_bench_")
    try:
        c = zuruver_py.Client(folder)
        n = args.records
        ns = "bench_ns"
        chunk = 5000
        for start in range(0, n, chunk):
            end = min(n, start + chunk)
            vectors = np.random.default_rng(start).random((end - start, 4), dtype=np.float32)
            keys = [f"k{i}" for i in range(start, end)]
            metas = [{"color": "red" if i % 20 == 0 else "blue"} for i in range(start, end)]
            c.put_batch_raw(vectors, keys, payloads=[f"word{i % 97}" for i in range(start, end)],
                            metadatas=metas, namespaces=[ns] * len(keys))
        rows = []
        rows.append(("count(ns)",) + timed(lambda: c.count(ns), args.calls))
        rows.append(("count(ns, color=red)",) + timed(lambda: c.count(ns, {"color": "red"}),
                                                     args.calls))
        rows.append(("count(ns, color=blue)",) + timed(lambda: c.count(ns, {"color": "blue"}),
                                                      args.calls))
        seq = [0]

        def put_then_count(filters=None):
            seq[0] += 1
            c.put(ns, f"extra{seq[0]}", "extra", metadata={"color": "red"})
            return c.count(ns, filters) if filters else c.count(ns)

        rows.append(("put + count(ns)",) + timed(put_then_count, args.calls))
        rows.append(("put + count(color=red)",) + timed(lambda: put_then_count({"color": "red"}),
                                                       args.calls))
        rows.append(("FROM nothing_here",) + timed(lambda: len(c.query("FROM nothing_here")),
                                                  args.calls))
        rows.append(("FROM ns",) + timed(lambda: len(c.query(f"FROM {ns}")), max(1, args.calls // 3)))
        print(f"{n} records")
        print(f"{'call':24} {'cpu ms':>10} {'wall ms':>10}  result")
        for name, cpu, wall, out in rows:
            print(f"{name:24} {cpu * 1e3:10.3f} {wall * 1e3:10.3f}  {out}")
        c.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
