#!/usr/bin/env python3
"""The Python module at scale beside the C++ layer alone: loading, searches and batch searches.

Run by hand (never by the tests), with the module and the C++ peer built:
    cmake -S . -B build-bench -G Ninja -DZURUVER_BENCH=ON -DCMAKE_BUILD_TYPE=Release \\
          -DPython3_EXECUTABLE=/usr/bin/python3
    cmake --build build-bench --target zuruver_py python_bench_peer
    PYTHONPATH=build-bench/python /usr/bin/python3 bench/python_bench.py [--records 100000]

One deterministic data set (records of 128-d float32 vectors drawn around a few hundred
centres, and short payloads of topic words and common words; queries near stored records with
two of their words) is written to a work folder, then loaded and searched twice, each time into
a fresh database folder on the same backend (the module's default, kelpo, unless --backend
memory): first through the module from this process, then by the peer program making the same
calls on Embedded. Reported, for both:
  * put_batch_raw rows/s: the float32 matrix read in place, --chunk rows per call;
  * search p50/p99 of single calls, each timed alone: hybrid (text + vector) and vector only;
    beside them the median CPU time of the calling thread per search, which on a busy shared
    machine shows the module's own cost better than wall time (a search runs wholly on it);
    each figure is the lowest of --passes passes over all queries;
  * search_vector in a serial loop (queries/s, and thread CPU time per query) and search_batch
    (all queries in one call, spread over the work pool on every core), queries/s, best of
    --rounds.
The last column is the cost ratio python/c++ (time per row, per search or per query; 1.00 means
no overhead, 1.25 means the module adds a quarter). The script checks that search_batch gives
exactly the lists of one search_vector call per query and that it beats the serial loop.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import zuruver_py

SYLLABLES = ["ka", "lo", "mi", "ren", "tu", "sa", "vel", "dor", "in", "pe", "qua", "zim", "bo",
             "ra", "ne", "sul", "ti", "gar", "fo", "len"]


def make_data(n, dim, q, seed):
    """Vectors (n x dim float32), keys, payloads, query vectors (q x dim) and query texts."""
    rng = np.random.default_rng(seed)
    vocab = sorted({"".join(rng.choice(SYLLABLES, size=int(rng.integers(2, 4))))
                    for _ in range(6000)})
    n_topics = 256
    centres = rng.standard_normal((n_topics, dim)).astype(np.float32)
    topic = rng.integers(0, n_topics, size=n)
    vectors = centres[topic] + 0.35 * rng.standard_normal((n, dim)).astype(np.float32)
    vectors = np.ascontiguousarray(vectors, dtype=np.float32)
    # Each topic has its own 40 words; common words follow a Zipf-like law over the vocabulary.
    topic_words = [rng.choice(len(vocab), size=40, replace=False) for _ in range(n_topics)]
    weights = 1.0 / np.arange(1, len(vocab) + 1)
    weights /= weights.sum()
    lengths = rng.integers(6, 15, size=n)
    common = rng.choice(len(vocab), size=int(lengths.sum()), p=weights)
    own = rng.integers(0, 40, size=int(lengths.sum()))
    mix = rng.random(int(lengths.sum())) < 0.5
    payloads, at = [], 0
    for i in range(n):
        ln = int(lengths[i])
        tw = topic_words[topic[i]]
        words = [vocab[tw[own[j]]] if mix[j] else vocab[common[j]] for j in range(at, at + ln)]
        at += ln
        payloads.append(f"note {i} " + " ".join(words))
    keys = [f"rec-{i:07d}" for i in range(n)]
    picks = rng.integers(0, n, size=q)
    queries = np.ascontiguousarray(
        vectors[picks] + 0.1 * rng.standard_normal((q, dim)).astype(np.float32), dtype=np.float32)
    qtexts = []
    for p in picks:
        words = payloads[p].split()[2:]
        qtexts.append(" ".join(rng.choice(words, size=2, replace=False)))
    return vectors, keys, payloads, queries, qtexts


def write_data(folder, vectors, keys, payloads, queries, qtexts):
    n, dim = vectors.shape
    with open(os.path.join(folder, "meta.txt"), "w") as f:
        f.write(f"{n} {dim} {len(queries)}\n")
    vectors.tofile(os.path.join(folder, "vectors.f32"))
    queries.tofile(os.path.join(folder, "queries.f32"))
    for name, lines in (("keys.txt", keys), ("payloads.txt", payloads), ("qtexts.txt", qtexts)):
        with open(os.path.join(folder, name), "w") as f:
            f.write("\n".join(lines) + "\n")


def percentiles(ms):
    ms = sorted(ms)
    return ms[len(ms) // 2], ms[min(len(ms) - 1, len(ms) * 99 // 100)]


def python_side(folder, backend, data, chunk, top_k, rounds, passes):
    vectors, keys, payloads, queries, qtexts = data
    n = len(keys)
    out = {}
    db = zuruver_py.Client(folder, backend=backend)
    try:
        parts = [(vectors[b:b + chunk], keys[b:b + chunk], payloads[b:b + chunk])
                 for b in range(0, n, chunk)]
        t0 = time.perf_counter()
        done = 0
        for v, k, p in parts:
            done += len(db.put_batch_raw(v, k, p))
        out["load_seconds"] = time.perf_counter() - t0
        out["load_rows_per_s"] = n / out["load_seconds"]
        assert done == n and db.count("default") == n, (done, db.count("default"))

        rows = list(queries)  # 1-D float32 views, read through the buffer protocol
        for kind in ("hybrid", "vector"):
            p50 = p99 = cpu = float("inf")
            for _ in range(passes):
                ms, cpu_us = [], []
                for i, v in enumerate(rows):
                    text = qtexts[i] if kind == "hybrid" else None
                    c0 = time.thread_time()
                    t0 = time.perf_counter()
                    hits = db.search("default", v, text_query=text, top_k=top_k)
                    ms.append((time.perf_counter() - t0) * 1e3)
                    cpu_us.append((time.thread_time() - c0) * 1e6)
                    if i == 0:
                        out[f"{kind}_keys0"] = ",".join(h.key for h in hits)
                a50, a99 = percentiles(ms)
                p50, p99 = min(p50, a50), min(p99, a99)
                cpu = min(cpu, sorted(cpu_us)[len(cpu_us) // 2])
            out[f"{kind}_p50_ms"], out[f"{kind}_p99_ms"], out[f"{kind}_cpu_us"] = p50, p99, cpu

        serial_best = batch_best = serial_cpu_best = float("inf")
        for _ in range(rounds):
            c0 = time.thread_time()
            t0 = time.perf_counter()
            serial = [db.search_vector(v, top_k) for v in rows]
            serial_best = min(serial_best, time.perf_counter() - t0)
            serial_cpu_best = min(serial_cpu_best, time.thread_time() - c0)
            t0 = time.perf_counter()
            batch = db.search_batch(rows, top_k)
            batch_best = min(batch_best, time.perf_counter() - t0)
            assert batch == serial, "search_batch differs from one search_vector call per query"
        assert all(len(r) == min(top_k, n) for r in serial)
        out["serial_qps"] = len(rows) / serial_best
        out["serial_cpu_us"] = serial_cpu_best * 1e6 / len(rows)
        out["batch_qps"] = len(rows) / batch_best
    finally:
        db.close()
    return out


def cxx_side(peer, data_dir, folder, backend, chunk, top_k, rounds, passes):
    if not peer or not os.path.exists(peer):
        return None
    text = subprocess.run([peer, data_dir, folder, backend, str(chunk), str(top_k), str(rounds),
                           str(passes)],
                          check=True, capture_output=True, text=True).stdout
    out = {}
    for line in text.splitlines():
        name, _, value = line.partition(" ")
        out[name] = value if name.endswith("_keys0") else float(value)
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--records", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--chunk", type=int, default=10000, help="rows per put_batch_raw call")
    ap.add_argument("--top-k", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=5, help="best-of rounds of the loop and batch")
    ap.add_argument("--passes", type=int, default=3,
                    help="passes over the queries for single-search figures (lowest counts)")
    ap.add_argument("--backend", choices=["kelpo", "memory"], default="kelpo",
                    help="kelpo is the module's default (backend=None)")
    ap.add_argument("--seed", type=int, default=27)
    ap.add_argument("--workdir", default=None, help="parent of the work folder (default: /tmp)")
    ap.add_argument("--peer",
                    default=os.path.join(here, "..", "build-bench", "bench", "python_bench_peer"))
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="zr_python_bench_", dir=args.workdir)
    try:
        t0 = time.perf_counter()
        data = make_data(args.records, args.dim, args.queries, args.seed)
        write_data(work, *data)
        print(f"data: {args.records} records x {args.dim}-d float32, {args.queries} queries,"
              f" made in {time.perf_counter() - t0:.1f} s", flush=True)
        backend = None if args.backend == "kelpo" else "memory"
        py = python_side(os.path.join(work, "py_db"), backend, data, args.chunk, args.top_k,
                         args.rounds, args.passes)
        shutil.rmtree(os.path.join(work, "py_db"), ignore_errors=True)
        print(f"python side done (load {py['load_seconds']:.1f} s)", flush=True)
        cx = cxx_side(args.peer, work, os.path.join(work, "cxx_db"), args.backend, args.chunk,
                      args.top_k, args.rounds, args.passes)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"\ncores: {os.cpu_count()}  backend: {args.backend}  records: {args.records}"
          f"  dim: {args.dim}  queries: {args.queries}  top_k: {args.top_k}"
          f"  chunk: {args.chunk}")
    # (label, key, higher is better)
    rows = [("put_batch_raw rows/s", "load_rows_per_s", True),
            ("search hybrid p50 ms", "hybrid_p50_ms", False),
            ("search hybrid p99 ms", "hybrid_p99_ms", False),
            ("search vector p50 ms", "vector_p50_ms", False),
            ("search vector p99 ms", "vector_p99_ms", False),
            ("hybrid cpu us (median)", "hybrid_cpu_us", False),
            ("vector cpu us (median)", "vector_cpu_us", False),
            ("search_vector loop q/s", "serial_qps", True),
            ("search_vector cpu us", "serial_cpu_us", False),
            ("search_batch q/s", "batch_qps", True)]
    print(f"{'':24s} {'python':>12s} {'c++':>12s} {'cost py/c++':>12s}")
    for label, key, rate in rows:
        line = f"{label:24s} {py[key]:12.3f}" if not rate else f"{label:24s} {py[key]:12.0f}"
        if cx and key in cx:
            c = cx[key]
            cost = c / py[key] if rate else py[key] / c
            line += f" {c:12.3f} {cost:12.2f}" if not rate else f" {c:12.0f} {cost:12.2f}"
        print(line)
    speedup = py["batch_qps"] / py["serial_qps"]
    print(f"\nsearch_batch / serial loop: python {speedup:.2f}x", end="")
    if cx:
        print(f", c++ {cx['batch_qps'] / cx['serial_qps']:.2f}x"
              f" (pool of {int(cx['pool_threads'])} threads)")
        same = [k for k in ("hybrid_keys0", "vector_keys0") if py[k] == cx.get(k)]
        print(f"first query's hits equal on both sides: {', '.join(same) or 'none'}"
              f"; c++ batch equals its serial loop: {bool(cx['batch_equals_serial'])}")
    else:
        print("\n(C++ peer not built: build the python_bench_peer target)")
    print("search_batch equals one search_vector call per query: yes")
    assert speedup > 1.0, f"search_batch ({py['batch_qps']:.0f} q/s) is not faster than the loop"
    return 0


if __name__ == "__main__":
    sys.exit(main())
