#!/usr/bin/env python3
"""The module end to end beside what a Python user would otherwise assemble: SQLite FTS5 for the
text side plus hnswlib for the vectors, fused by reciprocal rank (the usual home-made hybrid).

Run by hand (never by the tests):
    PYTHONPATH=build/python /usr/bin/python3 bench/e2e_compare.py [--records 20000] [--queries 300]

Both sides get the same records (deterministic, generated here: topic sentences with a
128-d vector derived from their words, so text and vectors agree) and the same queries, in one
run, each in its own folder on disk. Measured per side:
  * bulk load rows/s (ours: one put_batch_raw over a NumPy matrix; peer: one FTS5 insert
    transaction plus hnswlib add_items, index saved);
  * vector top-10 agreement with exact search; the peer's ef is raised until it matches ours,
    so the hybrid timings compare equal agreement;
  * hybrid search (text + vector, top 10) p50/p99 latency and queries/s, and ours from 1 and
    from --threads callers at once (read scaling);
  * get by key per second; reopen time; size on disk.
Ratios are ours/peer (for times: lower is better for us; for rates: higher is better).
"""
import argparse
import concurrent.futures
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import zlib

import numpy as np

import zuruver_py

from bench_util import folder_size

try:
    import hnswlib
except ImportError:  # Debian package python3-hnswlib (scripts/install-deps)
    hnswlib = None

TOPICS = {
    "cooking": "garlic onion simmer sauce pasta oven roast basil pepper butter flour dough "
               "bake skillet broth lemon thyme",
    "astronomy": "telescope galaxy nebula orbit planet comet star redshift eclipse lunar "
                 "solar spectrum supernova gravity cosmic",
    "finance": "portfolio dividend equity bond yield inflation market hedge liquidity "
               "interest credit budget revenue asset",
    "gardening": "compost seedling prune soil mulch tomato rose irrigation perennial bloom "
                 "fertilizer greenhouse harvest weed",
    "networking": "router packet latency bandwidth firewall protocol switch subnet dns "
                  "gateway throughput socket handshake tls",
    "medicine": "diagnosis symptom vaccine dosage clinic patient therapy antibiotic "
                "fracture pulse allergy insulin surgery",
    "music": "melody chord rhythm tempo guitar piano harmony orchestra lyric concert "
             "rehearsal violin drum chorus",
    "travel": "itinerary passport luggage airport hostel railway museum coastline ferry "
              "visa souvenir backpack hiking",
}
COMMON = ("the a of and to in for with about notes today meeting plan review idea list "
          "weekly draft summary question answer remember").split()
DIM = 128
THREADS = 8


def word_vec(word, cache={}):
    v = cache.get(word)
    if v is None:
        v = np.random.default_rng(zlib.crc32(word.encode())).standard_normal(DIM).astype(
            np.float32)
        cache[word] = v
    return v


def embed(words):
    v = np.sum([word_vec(w) for w in words], axis=0)
    return (v / np.linalg.norm(v)).astype(np.float32)


def make_records(n, seed=7):
    rng = np.random.default_rng(seed)
    names = list(TOPICS)
    vocab = {t: TOPICS[t].split() for t in names}
    keys, payloads, vecs = [], [], np.empty((n, DIM), dtype=np.float32)
    for i in range(n):
        t = names[i % len(names)]
        words = list(rng.choice(vocab[t], size=6)) + list(rng.choice(COMMON, size=6))
        other = names[int(rng.integers(len(names)))]
        words += list(rng.choice(vocab[other], size=2))
        rng.shuffle(words)
        keys.append(f"doc-{i:07d}")
        payloads.append(" ".join(words).capitalize() + ".")
        vecs[i] = embed(words)
    return keys, payloads, vecs


def make_queries(q, seed=11):
    rng = np.random.default_rng(seed)
    names = list(TOPICS)
    out = []
    for i in range(q):
        words = list(rng.choice(TOPICS[names[i % len(names)]].split(), size=2, replace=False))
        out.append((" ".join(words), embed(words)))
    return out


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p / 100.0 * len(xs)))]


def timed_queries(fn, queries):
    lat = []
    t0 = time.perf_counter()
    for q in queries:
        s = time.perf_counter()
        fn(q)
        lat.append(time.perf_counter() - s)
    total = time.perf_counter() - t0
    return {"p50_ms": pct(lat, 50) * 1e3, "p99_ms": pct(lat, 99) * 1e3, "qps": len(queries) / total}


def thread_scaling(fn, queries, threads):
    """Queries/s of the hybrid search with 1 and with `threads` callers at once (every caller
    runs the whole query list), and their ratio: 1.0 means reads do not scale at all."""
    def rate(n):
        with concurrent.futures.ThreadPoolExecutor(n) as pool:
            t0 = time.perf_counter()
            list(pool.map(lambda _: [fn(q) for q in queries], range(n)))
            return n * len(queries) / (time.perf_counter() - t0)
    one = rate(1)
    many = rate(threads)
    return {"one": one, "many": many, "ratio": many / one}


def exact_top10(vecs, keys, queries):
    return [set(keys[j] for j in np.argsort(-(vecs @ qv))[:10]) for _, qv in queries]


def recall(results, truth):
    return sum(len(set(r) & t) for r, t in zip(results, truth)) / (10.0 * len(truth))


NS = "bench"


def run_ours(folder, keys, payloads, vecs, queries, truth):
    out = {}
    path = os.path.join(folder, "db")
    t0 = time.perf_counter()
    c = zuruver_py.Client(path)
    c.put_batch_raw(vecs, keys, payloads=payloads, namespaces=[NS] * len(keys))
    c.flush()
    out["load_rows_s"] = len(keys) / (time.perf_counter() - t0)
    if not hasattr(c, "search"):
        out["search"] = None
    else:
        res = [[h.key for h in c.search(NS, qv, top_k=10)] for _, qv in queries]
        out["recall"] = recall(res, truth)
        out["hybrid"] = timed_queries(
            lambda q: c.search(NS, q[1], text_query=q[0], top_k=10), queries)
        out["hybrid_keys"] = [[h.key for h in c.search(NS, qv, text_query=t, top_k=10)]
                              for t, qv in queries]
        out["scaling"] = thread_scaling(
            lambda q: c.search(NS, q[1], text_query=q[0], top_k=10), queries, THREADS)
    get = c.memory.get
    sample = keys[:: max(1, len(keys) // 5000)]
    t0 = time.perf_counter()
    for k in sample:
        get(NS, k)
    out["get_s"] = len(sample) / (time.perf_counter() - t0)
    c.close()
    t0 = time.perf_counter()
    c = zuruver_py.Client(path)
    c.memory.get(NS, keys[0])
    out["reopen_ms"] = (time.perf_counter() - t0) * 1e3
    c.close()
    out["size_bytes"] = folder_size(path)
    return out


class Peer:
    """FTS5 table for text and payloads, hnswlib for vectors, fused by reciprocal rank."""

    def __init__(self, folder, dim, create):
        self.db_path = os.path.join(folder, "peer.sqlite")
        self.ix_path = os.path.join(folder, "peer.hnsw")
        self.conn = sqlite3.connect(self.db_path)
        self.index = hnswlib.Index(space="cosine", dim=dim)
        if create:
            self.conn.execute("PRAGMA journal_mode=WAL")
            self.conn.execute("CREATE TABLE rec(id INTEGER PRIMARY KEY, key TEXT UNIQUE, "
                              "payload TEXT, vector BLOB)")
            self.conn.execute("CREATE VIRTUAL TABLE fts USING fts5(payload, content='rec', "
                              "content_rowid='id')")

    def load(self, keys, payloads, vecs):
        with self.conn:
            self.conn.executemany(
                "INSERT INTO rec(id, key, payload, vector) VALUES (?, ?, ?, ?)",
                ((i, k, p, v.tobytes()) for i, (k, p, v) in enumerate(zip(keys, payloads, vecs))))
            self.conn.execute("INSERT INTO fts(fts) VALUES ('rebuild')")
        self.index.init_index(max_elements=len(keys), ef_construction=200, M=16)
        self.index.add_items(vecs, np.arange(len(keys)))
        self.index.save_index(self.ix_path)

    def open_index(self, n):
        self.index.load_index(self.ix_path, max_elements=n)

    def knn(self, qv, k):
        labels, _ = self.index.knn_query(qv, k=k)
        return [int(x) for x in labels[0]]

    def keys_of(self, ids):
        if not ids:
            return []
        rows = dict(self.conn.execute(
            f"SELECT id, key FROM rec WHERE id IN ({','.join('?' * len(ids))})", ids).fetchall())
        return [rows[i] for i in ids]

    def hybrid(self, text, qv, k=10, depth=50, rrf=60.0):
        match = " OR ".join('"' + w.replace('"', '""') + '"' for w in text.split())
        text_ids = [r[0] for r in self.conn.execute(
            "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT ?", (match, depth))]
        vec_ids = self.knn(qv, depth)
        score = {}
        for ranked in (text_ids, vec_ids):
            for r, i in enumerate(ranked):
                score[i] = score.get(i, 0.0) + 1.0 / (rrf + r + 1)
        top = sorted(score, key=lambda i: -score[i])[:k]
        rows = self.conn.execute(
            f"SELECT id, key, payload FROM rec WHERE id IN ({','.join('?' * len(top))})",
            top).fetchall()
        by_id = {r[0]: r for r in rows}
        return [by_id[i][1] for i in top]

    def get(self, key):
        return self.conn.execute("SELECT payload, vector FROM rec WHERE key = ?",
                                 (key,)).fetchone()

    def close(self):
        self.conn.close()


def run_peer(folder, keys, payloads, vecs, queries, truth, target_recall):
    out = {}
    t0 = time.perf_counter()
    p = Peer(folder, vecs.shape[1], create=True)
    p.load(keys, payloads, vecs)
    out["load_rows_s"] = len(keys) / (time.perf_counter() - t0)
    # Smallest ef whose vector top-10 agreement reaches ours (equal agreement).
    for ef in (10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512):
        p.index.set_ef(max(ef, 50))  # the hybrid reads 50 neighbours
        r = recall([p.keys_of(p.knn(qv, 10)) for _, qv in queries], truth)
        out["ef"], out["recall"] = max(ef, 50), r
        if target_recall is None or r >= target_recall:
            break
    out["hybrid"] = timed_queries(lambda q: p.hybrid(q[0], q[1]), queries)
    out["hybrid_keys"] = [p.hybrid(t, qv) for t, qv in queries]
    sample = keys[:: max(1, len(keys) // 5000)]
    t0 = time.perf_counter()
    for k in sample:
        p.get(k)
    out["get_s"] = len(sample) / (time.perf_counter() - t0)
    p.close()
    t0 = time.perf_counter()
    p = Peer(folder, vecs.shape[1], create=False)
    p.open_index(len(keys))
    p.get(keys[0])
    out["reopen_ms"] = (time.perf_counter() - t0) * 1e3
    p.close()
    out["size_bytes"] = folder_size(folder)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--records", type=int, default=20000)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--threads", type=int, default=THREADS)
    args = ap.parse_args()
    globals()["THREADS"] = args.threads
    if hnswlib is None:
        print("hnswlib is missing: apt-get install python3-hnswlib (scripts/install-deps)")
        return 1
    keys, payloads, vecs = make_records(args.records)
    queries = make_queries(args.queries)
    truth = exact_top10(vecs, keys, queries)
    base = tempfile.mkdtemp(prefix="zr_e2e_")
    try:
        os.makedirs(os.path.join(base, "ours"))
        os.makedirs(os.path.join(base, "peer"))
        ours = run_ours(os.path.join(base, "ours"), keys, payloads, vecs, queries, truth)
        peer = run_peer(os.path.join(base, "peer"), keys, payloads, vecs, queries, truth,
                        ours.get("recall"))
    finally:
        shutil.rmtree(base, ignore_errors=True)

    print(f"cores: {os.cpu_count()}  records: {args.records} x {DIM}-d  queries: {args.queries}")
    print(f"{'measure':28s} {'ours':>12s} {'peer':>12s} {'ours/peer':>10s}")

    def row(name, a, b, fmt="{:12.1f}"):
        ratio = f"{a / b:10.2f}" if a is not None and b else f"{'-':>10s}"
        av = fmt.format(a) if a is not None else f"{'n/a':>12s}"
        print(f"{name:28s} {av} {fmt.format(b)} {ratio}")

    row("bulk load rows/s", ours["load_rows_s"], peer["load_rows_s"], "{:12.0f}")
    if ours.get("search", 1) is None:
        print("hybrid search: the module has no search method in this build")
    else:
        row("vector top-10 agreement", ours["recall"], peer["recall"], "{:12.3f}")
        print(f"  (peer ef = {peer['ef']})")
        for k, f in (("p50_ms", "{:12.3f}"), ("p99_ms", "{:12.3f}"), ("qps", "{:12.0f}")):
            row(f"hybrid {k}", ours["hybrid"][k], peer["hybrid"][k], f)
        overlap = np.mean([len(set(a) & set(b)) / 10.0
                           for a, b in zip(ours["hybrid_keys"], peer["hybrid_keys"])])
        print(f"  (hybrid top-10 overlap ours vs peer: {overlap:.2f})")
        sc = ours["scaling"]
        print(f"  (ours, hybrid qps: 1 thread {sc['one']:.0f}, {THREADS} threads {sc['many']:.0f},"
              f" ratio {sc['ratio']:.2f})")
    row("get by key /s", ours["get_s"], peer["get_s"], "{:12.0f}")
    row("reopen ms", ours["reopen_ms"], peer["reopen_ms"], "{:12.1f}")
    row("size on disk MiB", ours["size_bytes"] / 2**20, peer["size_bytes"] / 2**20, "{:12.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
