#!/usr/bin/env python3
"""The load of bench/e2e_compare.py alone, timed call by call: put_batch_raw in chunks of 20,000,
then flush, on the records of a kept e2e work folder (no data set to build). For each call and
for the flush it prints wall time, process CPU and the CPU split by thread (the calling thread,
the pool's workers, the backend's workers), and at the end how many cores the load kept busy on
average: a phase whose CPU sits on the calling thread alone is a serial one. With --recall N it
then asks N vector queries and prints their top-10 agreement with exact search: records with
Gaussian noise added (seeded), harder than the e2e queries, so that a change in the graph a load
builds shows up beyond run-to-run noise (the e2e agreement over 100 queries cannot tell a point).

Run by hand (never by the tests):
    PYTHONPATH=build/python /usr/bin/python3 bench/load_timeline.py --work <kept e2e folder> \
        --db <empty scratch folder> [--recall 2000]
"""
import argparse
import os
import shutil
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_compare as e2e  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def thread_cpu():
    """CPU seconds per thread of this process, keyed by thread id, with the thread's name."""
    out = {}
    base = "/proc/self/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[int(tid)] = (name, (int(fields[11]) + int(fields[12])) / TICK)
    return out


def split(before, after, main_tid):
    """CPU seconds spent between two thread_cpu() readings: calling thread, other threads of
    the same name as it (the pool's workers), every other thread (backend workers)."""
    main = pool = other = 0.0
    main_name = after.get(main_tid, ("", 0))[0]
    for tid, (name, cpu) in after.items():
        d = cpu - before.get(tid, (name, 0.0))[1]
        if tid == main_tid:
            main += d
        elif name == main_name:
            pool += d
        else:
            other += d
    return main, pool, other


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--work", required=True, help="a kept e2e work folder (vectors.f32, ...)")
    ap.add_argument("--db", required=True, help="scratch folder for the database (emptied)")
    ap.add_argument("--recall", type=int, default=0, metavar="N",
                    help="then measure top-10 agreement on N noisy record queries")
    args = ap.parse_args()
    import zuruver_py

    n = e2e.read_inputs(args.work)["n"]
    vecs, texts, keys = e2e.read_records(args.work, n)
    metas = [{"bucket": e2e.bucket_of(i), "group": e2e.group_of(i)} for i in range(n)]
    spaces = [e2e.NS] * n
    shutil.rmtree(args.db, ignore_errors=True)
    os.makedirs(args.db)
    me = threading.get_native_id()

    print(f"{'phase':>14} {'wall s':>8} {'CPU s':>8} {'caller':>8} {'pool':>8} {'other':>8}")
    t_all, c_all = time.perf_counter(), time.process_time()

    def timed(label, fn):
        t0, c0, th0 = time.perf_counter(), time.process_time(), thread_cpu()
        fn()
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        m, p, o = split(th0, thread_cpu(), me)
        print(f"{label:>14} {wall:8.2f} {cpu:8.2f} {m:8.2f} {p:8.2f} {o:8.2f}", flush=True)

    c = zuruver_py.Client(os.path.join(args.db, "db"))
    for s in range(0, n, e2e.CHUNK):
        e = min(n, s + e2e.CHUNK)
        timed(f"put {s // 1000}k", lambda: c.put_batch_raw(
            vecs[s:e], keys[s:e], payloads=texts[s:e], metadatas=metas[s:e],
            namespaces=spaces[s:e]))
    timed("flush", c.flush)
    wall, cpu = time.perf_counter() - t_all, time.process_time() - c_all
    print(f"load: {n / wall:.0f} records/s, wall {wall:.1f} s, CPU {cpu:.1f} s, "
          f"{cpu / wall:.2f} cores busy on average ({os.cpu_count()} cores, load average "
          f"{os.getloadavg()[0]:.1f}); CPU {cpu / n * 1e3:.3f} ms per record")
    if args.recall:
        print(f"top-10 agreement on {args.recall} noisy record queries: "
              f"{noisy_recall(c, vecs, keys, args.recall):.4f}")
    c.close()


def noisy_recall(c, vecs, keys, count, noise=0.7, seed=7):
    """Top-10 agreement of vector search with exact cosine search, for `count` records (drawn
    with a fixed seed) each moved by Gaussian noise of `noise` times its per-dimension scale."""
    import numpy as np
    n, dim = vecs.shape
    rng = np.random.default_rng(seed)
    rows = vecs[rng.choice(n, count, replace=False)]
    scale = np.linalg.norm(rows, axis=1, keepdims=True) / np.sqrt(dim) * noise
    qs = (rows + rng.normal(0.0, 1.0, rows.shape) * scale).astype(np.float32)
    unit = vecs / np.linalg.norm(vecs, axis=1, keepdims=True)
    agree = 0
    for lo in range(0, count, 250):
        block = qs[lo:lo + 250]
        truth = np.argpartition(-(block @ unit.T), 10, axis=1)[:, :10]
        for qv, t in zip(block, truth):
            got = {h.key for h in c.search(e2e.NS, qv.tolist(), top_k=10)}
            agree += len(got & {keys[j] for j in t})
    return agree / (10.0 * count)


if __name__ == "__main__":
    main()
