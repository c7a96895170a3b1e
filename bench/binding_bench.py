#!/usr/bin/env python3
"""Per-call cost of the Python module and its scaling over threads, beside direct C++ calls.

Run by hand (never by the tests), with the module and the C++ peer built:
    cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 -DZURUVER_BENCH=ON
    cmake --build build --target zuruver_py binding_peer
    PYTHONPATH=build/python /usr/bin/python3 bench/binding_bench.py [--calls N] [--threads 8]

Measures, on the in-memory backend:
  * the time of one trivial gated call (get of a missing key) from Python and from C++, in
    process CPU time, best of five rounds;
  * total puts, gets and counts (of a 1000-record namespace) per second with 1, 2, 4, ...
    Python threads calling into the engine at once, beside the same with C++ threads. The
    engine call runs without the interpreter lock, so Python threads scale as far as the engine
    itself does: the py/c++ ratio per thread count is the binding's share. Each thread makes
    calls/200 puts, calls/10 gets and calls/2000 counts.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import zuruver_py


def rate(threads, calls, fn):
    """Total calls per second of `threads` threads each running fn(t, i) for i < calls."""
    barrier = threading.Barrier(threads + 1)

    def work(t):
        barrier.wait()
        for i in range(calls):
            fn(t, i)

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    barrier.wait()
    t0 = time.perf_counter()
    for th in pool:
        th.join()
    return calls * threads / (time.perf_counter() - t0)


def spin(seconds):
    """Pure-Python loop iterations done in `seconds`."""
    n, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        n += 1
    return n


def python_runs_inside_engine_calls(c, calls=5):
    """How often a pure-Python thread gets to run while the main thread is inside one engine
    call (a count of 1000 records). With a long switch interval a thread holding the
    interpreter lock would never give it up mid-call, so any run inside proves it is free."""
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            spin(0.0005)

    old = sys.getswitchinterval()
    th = threading.Thread(target=ticker)
    th.start()
    time.sleep(0.05)
    sys.setswitchinterval(1.0)
    inside = 0
    try:
        for _ in range(calls):
            t0 = time.perf_counter()
            c.count("scan")
            t1 = time.perf_counter()
            inside += sum(1 for t in ticks if t0 < t < t1)
    finally:
        sys.setswitchinterval(old)
        stop.set()
        th.join()
    return inside, calls


def best_ns(fn, calls, rounds=5):
    best = float("inf")
    per = max(1, calls // rounds)
    for _ in range(rounds):
        t0 = time.process_time()  # CPU time: steadier than wall time on a shared machine
        for _ in range(per):
            fn()
        best = min(best, (time.process_time() - t0) * 1e9 / per)
    return best


def vector(i, dim):
    return [((i * 31 + d * 7) % 101) / 101.0 for d in range(dim)]


def python_side(calls, dim, max_threads):
    tmp = tempfile.mkdtemp(prefix="zr_binding_bench_")
    out = {}
    try:
        c = zuruver_py.Client(os.path.join(tmp, "db"), backend="memory")
        mem = c.memory
        get = mem.get
        # Best of five rounds: the least disturbed by other load on the machine.
        out["get_missing_ns"] = best_ns(lambda: get("bench", "missing"), calls)
        # The interpreter's own floor: a method call into C that does nothing useful.
        d = {}
        out["dict_get_ns"] = best_ns(lambda: d.get("missing"), calls)
        c.put_batch([{"namespace": "scan", "key": f"t0-k{i}", "payload": f"record {i} of thread 0",
                      "vector": vector(i, dim)} for i in range(1000)])
        out["inside"] = python_runs_inside_engine_calls(c)
        n_put = max(1, calls // 200)
        vecs = [vector(i, dim) for i in range(n_put)]
        threads = 1
        while threads <= max_threads:
            tag = threads * 100

            def put(t, i):
                c.put("bench", f"t{tag + t}-k{i}", f"record {i} of thread {tag + t}", vector=vecs[i])

            def getk(t, i):
                get("bench", f"t{tag + t}-k{i % n_put}")

            def count(t, i):
                assert c.count("scan") == 1000

            out[threads] = (rate(threads, n_put, put), rate(threads, calls // 10, getk),
                            rate(threads, max(1, calls // 2000), count))
            threads *= 2
        c.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return out


def cxx_side(peer, calls, dim, max_threads):
    if not peer or not os.path.exists(peer):
        return None
    text = subprocess.run([peer, str(calls), str(dim), str(max_threads)], check=True,
                          capture_output=True, text=True).stdout
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if parts[0] == "get_missing_ns":
            out["get_missing_ns"] = float(parts[1])
        elif parts[0] == "threads":
            out[int(parts[1])] = (float(parts[3]), float(parts[5]), float(parts[7]))
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=200000)
    ap.add_argument("--dim", type=int, default=16)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--peer", default=os.path.join(here, "..", "build", "bench", "binding_peer"))
    args = ap.parse_args()

    py = python_side(args.calls, args.dim, args.threads)
    cx = cxx_side(args.peer, args.calls, args.dim, args.threads)
    print(f"cores: {os.cpu_count()}  calls: {args.calls}  vector dim: {args.dim}")
    print(f"trivial call (get of a missing key): python {py['get_missing_ns']:.0f} ns"
          f"  (a dict.get: {py['dict_get_ns']:.0f} ns)", end="")
    if cx:
        ratio = py["get_missing_ns"] / cx["get_missing_ns"]
        print(f"  c++ {cx['get_missing_ns']:.0f} ns  python/c++ {ratio:.2f}x"
              f"  binding overhead {py['get_missing_ns'] - cx['get_missing_ns']:.0f} ns")
    else:
        print("  (C++ peer not built: build the binding_peer target)")
    inside, n = py["inside"]
    print(f"a pure-Python thread ran {inside} times inside {n} engine calls"
          " (0 if the calls held the interpreter lock)")
    names = ["put", "get", "count"]
    base = py[1]
    for j, name in enumerate(names):
        print(f"\n{name}s/s   threads   python  py scale" + ("      c++  c++ scale  py/c++" if cx else ""))
        t = 1
        while t <= args.threads:
            v = py[t][j]
            line = f"{'':9s} {t:7d} {v:8.0f} {v / base[j]:9.2f}"
            if cx and t in cx:
                line += f" {cx[t][j]:8.0f} {cx[t][j] / cx[1][j]:10.2f} {v / cx[t][j]:7.2f}"
            print(line)
            t *= 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
