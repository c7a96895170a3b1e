#!/usr/bin/env python3
"""End to end on real text: the module beside SQLite FTS5 + hnswlib (fused by reciprocal rank,
the usual home-made hybrid) and beside LanceDB (its Node package, bench/lancedb_peer.mjs).

Run by hand (never by the tests):
    scripts/make-real-vectors                    # once: data/realvec (Debian docs, fastText)
    npm ci --prefix bench/node                   # once: the LanceDB peer
    PYTHONPATH=build/python /usr/bin/python3 bench/e2e_compare.py [--records 150000]

Records are (text, vector) pairs: paragraphs of English text that Debian packages ship with their
100-d fastText paragraph vectors, sampled with a fixed seed; past the corpus's size (1M) the rest
are its paragraphs with one word dropped, embedded by the same model. Metadata has two fields,
"bucket" (20 values: 5 % of the records each, used by the filtered queries) and "group".
Queries are records with one word dropped (8 to 32 words), embedded by the same model; the
record they came from is the one a good answer has in its top 10.

Every system runs in processes of its own (load, then a query process after a clean close), so
memory figures are its own. Ours also has its loading process killed with SIGKILL after it
reported the load durable, then is opened again (recovery). Per system: load records/s (ours:
put_batch_raw in chunks of 20,000 then flush), peak RSS while loading, size on disk, open + first
query, get by key per second; per query kind (vector, text first sight of the words, text
repeated, hybrid, hybrid filtered to one 5 % bucket): p50, p99, CPU ms per query and queries/s
from 1 and from 8 callers; the query process's peak RSS. The peers' vector search depth is
raised until their top-10 agreement with exact search reaches ours, so the timings compare equal
agreement. Ratios are ours/peer (times: lower is better for us; rates: higher).
"""
import argparse
import concurrent.futures
import json
import math
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_util import folder_size  # noqa: E402

NS = "bench"
DIM = 100
CHUNK = 20000
BUCKETS = 20  # one bucket = 5 % of the records
KINDS = ("text_first", "text_repeat", "vector", "hybrid", "filtered")
SYSTEMS = ("ours", "sqlite", "lancedb")


# ---------------------------------------------------------------- data set (driver only)

def embed(texts, model):
    """Paragraph vectors of `texts` from the fastText model the records were made with."""
    out = subprocess.run(["fasttext", "print-sentence-vectors", model],
                         input="\n".join(texts) + "\n", capture_output=True, text=True,
                         check=True).stdout
    return np.array([l.split() for l in out.splitlines()], dtype=np.float32).reshape(-1, DIM)


def drop_word(words, rng):
    i = int(rng.integers(len(words)))
    return " ".join(words[:i] + words[i + 1:])


def build_dataset(n, data, work, nq, seed):
    """Writes work/{vectors.f32, texts.txt, keys.txt, queries.json}; returns a summary."""
    with open(os.path.join(data, "paragraphs.txt")) as f:
        paras = f.read().splitlines()
    vecs = np.fromfile(os.path.join(data, f"paragraphs-{DIM}.f32"), dtype="<f4").reshape(-1, DIM)
    assert vecs.shape[0] == len(paras), (vecs.shape, len(paras))
    ok = np.flatnonzero(np.linalg.norm(vecs, axis=1) > 1e-6)
    rng = np.random.default_rng(seed)
    real = min(n, ok.size)
    pick = rng.choice(ok, size=real, replace=False)
    texts = [paras[i] for i in pick]
    x = np.empty((n, DIM), dtype=np.float32)
    x[:real] = vecs[pick]
    model = os.path.join(data, f"skipgram-{DIM}.bin")
    if n > real:  # more than the corpus has: its paragraphs again, each with one word dropped
        extra = [drop_word(texts[i % real].split(), rng) for i in range(n - real)]
        for s in range(0, len(extra), 200000):
            x[real + s:real + s + 200000] = embed(extra[s:s + 200000], model)
        texts += extra
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    x /= np.where(norms > 0, norms, 1)
    x.tofile(os.path.join(work, "vectors.f32"))
    keys = [f"doc-{i:07d}" for i in range(n)]
    with open(os.path.join(work, "texts.txt"), "w") as f:
        f.write("\n".join(texts) + "\n")
    with open(os.path.join(work, "keys.txt"), "w") as f:
        f.write("\n".join(keys) + "\n")

    # Query sources: records of 8 to 32 words, each used once over all query lists.
    cand = [i for i in range(real) if 8 <= len(texts[i].split()) <= 32]
    src = rng.choice(cand, size=min(len(cand), 7 * nq + 1), replace=False)
    qtexts = [drop_word(texts[i].split(), rng) for i in src]
    qv = embed(qtexts, model)
    qv /= np.maximum(np.linalg.norm(qv, axis=1, keepdims=True), 1e-12)

    def q(j, bucket=None):
        s = int(src[j])
        return {"text": qtexts[j], "vec": qv[j].tolist(), "src": keys[s],
                "bucket": int(s % BUCKETS) if bucket is None else bucket}

    lists, j = {}, 1
    # text_first gets two lists: one for the single caller, one split among the 8 callers.
    for kind, size in (("text_first", 2 * nq), ("text_repeat", nq), ("vector", nq),
                       ("hybrid", nq), ("filtered", nq)):
        lists[kind] = [q(i) for i in range(j, j + size)]
        j += size
    # Exact top 10 for the vector queries (cosine: the rows are unit length).
    truth = [[keys[k] for k in np.argsort(-(x @ np.array(e["vec"], dtype=np.float32)))[:10]]
             for e in lists["vector"]]
    sample = keys[:: max(1, n // 2000)][:2000]
    with open(os.path.join(work, "queries.json"), "w") as f:
        json.dump({"n": n, "dim": DIM, "first": q(0), "lists": lists, "truth": truth,
                   "get_keys": sample, "buckets": BUCKETS}, f)
    return {"real": real, "n": n, "queries": nq}


def bucket_of(i):
    return i % BUCKETS


def group_of(i):
    return f"g{i % 7}"


# ---------------------------------------------------------------- measuring (children)

def rss_kib(field="VmHWM"):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak_rss():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def read_inputs(work):
    q = json.load(open(os.path.join(work, "queries.json")))
    return q


def read_records(work, n):
    vecs = np.fromfile(os.path.join(work, "vectors.f32"), dtype="<f4").reshape(n, DIM)
    texts = open(os.path.join(work, "texts.txt")).read().splitlines()
    keys = open(os.path.join(work, "keys.txt")).read().splitlines()
    return vecs, texts, keys


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p / 100.0 * len(xs)))]


# The callers' phase of a kind whose queries can repeat runs for at least this long: one pass
# of a fast kind takes tens of milliseconds, where starting the callers and the last one's
# finish would decide its queries/s.
MANY_SECONDS = 2.0


def many_rounds(one_pass_s):
    """How many times each caller runs the list: enough for MANY_SECONDS at one caller's rate."""
    return max(1, math.ceil(MANY_SECONDS / max(one_pass_s, 1e-6)))


def measure_kind(fn, queries, first_sight, callers):
    """1 caller: latencies, CPU per query and queries/s over the list (after a warm pass unless
    it is the first sight of the words); `callers` callers: queries/s with every caller running
    the whole list many_rounds() times (first sight: a second list split among them, once).
    Returns (stats, results)."""
    one = queries["one"]
    if not first_sight:
        for e in one:
            fn(e)
    lat, res = [], []
    c0, t0 = time.process_time(), time.perf_counter()
    for e in one:
        s = time.perf_counter()
        res.append(fn(e))
        lat.append(time.perf_counter() - s)
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    many = queries["many"]
    if first_sight:
        parts = [many[i::callers] for i in range(callers)]
    else:
        parts = [many * many_rounds(wall)] * callers
    with concurrent.futures.ThreadPoolExecutor(callers) as pool:
        t1 = time.perf_counter()
        list(pool.map(lambda part: [fn(e) for e in part], parts))
        wall8 = time.perf_counter() - t1
    return ({"p50_ms": pct(lat, 50) * 1e3, "p99_ms": pct(lat, 99) * 1e3,
             "cpu_ms": cpu / len(one) * 1e3, "qps1": len(one) / wall,
             "qps8": sum(len(p) for p in parts) / wall8}, res)


def run_queries(searchers, q, callers, before=None):
    """searchers: kind -> fn(query) -> list of keys; before(kind), if given, runs before each
    kind. Returns per-kind stats, the share of queries whose source record is in the top 10
    and, for the vector kind, the top-10 agreement with exact search."""
    out = {}
    lists = q["lists"]
    for kind in KINDS:
        if before:
            before(kind)
        if kind == "text_first":
            half = len(lists[kind]) // 2
            ql = {"one": lists[kind][:half], "many": lists[kind][half:]}
        else:
            ql = {"one": lists[kind], "many": lists[kind]}
        stats, res = measure_kind(searchers[kind], ql, kind == "text_first", callers)
        stats["src_in_top10"] = sum(e["src"] in r for e, r in zip(ql["one"], res)) / len(res)
        if kind == "vector":
            stats["agreement"] = sum(len(set(r) & set(t)) for r, t in
                                     zip(res, q["truth"])) / (10.0 * len(res))
        out[kind] = stats
    return out


def emit(obj):
    sys.stdout.write("RESULT " + json.dumps(obj) + "\n")
    sys.stdout.flush()


# ---------------------------------------------------------------- ours

def ours_load(work, folder):
    import zuruver_py
    q = read_inputs(work)
    n = q["n"]
    vecs, texts, keys = read_records(work, n)
    metas = [{"bucket": bucket_of(i), "group": group_of(i)} for i in range(n)]
    spaces = [NS] * n
    input_rss = rss_kib("VmRSS")
    reset_peak_rss()
    t0, c0 = time.perf_counter(), time.process_time()
    c = zuruver_py.Client(os.path.join(folder, "db"))
    for s in range(0, n, CHUNK):
        e = min(n, s + CHUNK)
        c.put_batch_raw(vecs[s:e], keys[s:e], payloads=texts[s:e], metadatas=metas[s:e],
                        namespaces=spaces[s:e])
    c.flush()
    load_s, load_cpu_s = time.perf_counter() - t0, time.process_time() - c0
    emit({"load_s": load_s, "load_cpu_s": load_cpu_s, "peak_rss_kib": rss_kib(),
          "input_rss_kib": input_rss})
    sys.stdin.readline()  # the driver kills us here (SIGKILL) or says close
    c.close()


def ours_searchers(c, distance=None):
    return {
        "text_first": lambda e: [h.key for h in c.search(NS, [], text_query=e["text"], top_k=10)],
        "text_repeat": lambda e: [h.key for h in c.search(NS, [], text_query=e["text"],
                                                          top_k=10)],
        "vector": lambda e: [h.key for h in c.search(NS, e["vec"], top_k=10)],
        "hybrid": lambda e: [h.key for h in c.search(NS, e["vec"], text_query=e["text"],
                                                     top_k=10)],
        "filtered": lambda e: [h.key for h in c.search(NS, e["vec"], text_query=e["text"],
                                                       filters={"bucket": e["bucket"]},
                                                       top_k=10)],
    }


def ours_reopen(work, folder):
    """Open + first query after the loading process was killed; checks every record is there."""
    import zuruver_py
    q = read_inputs(work)
    f = q["first"]
    t0 = time.perf_counter()
    c = zuruver_py.Client(os.path.join(folder, "db"))
    c.search(NS, f["vec"], text_query=f["text"], top_k=10)
    open_ms = (time.perf_counter() - t0) * 1e3
    count = c.count(NS)
    c.close()
    emit({"open_first_ms": open_ms, "count": count})


def ours_query(work, folder, callers):
    import zuruver_py
    q = read_inputs(work)
    f = q["first"]
    reset_peak_rss()
    t0 = time.perf_counter()
    c = zuruver_py.Client(os.path.join(folder, "db"))
    c.search(NS, f["vec"], text_query=f["text"], top_k=10)
    out = {"open_first_ms": (time.perf_counter() - t0) * 1e3}
    out["kinds"] = run_queries(ours_searchers(c), q, callers)
    keys = q["get_keys"]
    t0 = time.perf_counter()
    for k in keys:
        c.memory.get(NS, k)
    out["get_s"] = len(keys) / (time.perf_counter() - t0)
    out["query_rss_kib"] = rss_kib()
    c.close()
    emit(out)


def ours_repeat(work, folder, kind, seconds):
    """Opens, warms up, says READY and waits for a line on stdin (the driver attaches perf),
    then runs one query kind over and over for `seconds`. The first sight of the words runs its
    list once, unwarmed, as it can be seen only once."""
    import zuruver_py
    q = read_inputs(work)
    c = zuruver_py.Client(os.path.join(folder, "db"))
    fn, queries = ours_searchers(c)[kind], q["lists"][kind]
    f = q["first"]
    c.search(NS, f["vec"], text_query=f["text"], top_k=10)
    if kind != "text_first":
        for e in queries:
            fn(e)
    print("READY", flush=True)
    sys.stdin.readline()
    done, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        for e in queries:
            fn(e)
        done += len(queries)
        if kind == "text_first":
            break
    emit({"queries": done})
    sys.stdin.readline()  # perf is stopped before the close
    c.close()


def profile(args, kinds, seconds=15, top=25):
    """perf record (flat, no call graphs: the build keeps no frame pointers) of ours running
    each kind, attached after the open and warm-up; prints the top functions by own samples."""
    if shutil.which("perf") is None:
        print("perf is missing: apt-get install linux-perf")
        return
    for kind in kinds:
        data = os.path.join(args.work, f"perf-{kind}.data")
        p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", "repeat",
                              "--system", "ours", "--work", args.work, "--folder",
                              os.path.join(args.work, "ours"), "--kind", kind, "--seconds",
                              str(seconds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        while p.stdout.readline().strip() != "READY":
            pass
        rec = subprocess.Popen(["perf", "record", "-q", "-F", "999", "-o", data, "-p",
                                str(p.pid)])
        time.sleep(1)  # perf attaching
        p.stdin.write("go\n")
        p.stdin.flush()
        done = result_of(p, wait=False)["queries"]
        rec.send_signal(signal.SIGINT)
        rec.wait()
        p.stdin.write("close\n")
        p.stdin.close()
        p.wait()
        rep = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio",
                              "--sort", "dso,symbol", "--percent-limit", "0.5"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        lines = []
        for line in rep.splitlines():
            f = line.split(None, 3)  # percent, object, [.] or [k], symbol (padded)
            if len(f) == 4 and f[0].endswith("%") and not line.startswith("#"):
                sym = f[3].split("  ")[0]
                lines.append(f"{f[0]:>7s}  {os.path.basename(f[1])[:20]:20s} {sym[:120]}")
        lines = lines[:top]
        print(f"\nprofile of ours, {kind} ({done} queries, top {len(lines)} by own samples):")
        print("\n".join(lines))


# ---------------------------------------------------------------- SQLite FTS5 + hnswlib

class SqlitePeer:
    """FTS5 over the records table for text, hnswlib for vectors, fused by reciprocal rank. One
    SQLite connection per calling thread (a connection is not shared between threads)."""

    def __init__(self, folder):
        import hnswlib
        self.db_path = os.path.join(folder, "peer.sqlite")
        self.ix_path = os.path.join(folder, "peer.hnsw")
        self.index = hnswlib.Index(space="cosine", dim=DIM)
        self.local = threading.local()
        self.buckets = None

    def conn(self):
        c = getattr(self.local, "conn", None)
        if c is None:
            c = self.local.conn = sqlite3.connect(self.db_path, check_same_thread=False)
        return c

    def load(self, keys, texts, vecs):
        c = self.conn()
        c.execute("PRAGMA journal_mode=WAL")
        c.execute("CREATE TABLE rec(id INTEGER PRIMARY KEY, key TEXT UNIQUE, payload TEXT, "
                  "bucket INTEGER, grp TEXT, vector BLOB)")
        c.execute("CREATE INDEX rec_bucket ON rec(bucket)")
        c.execute("CREATE VIRTUAL TABLE fts USING fts5(payload, content='rec', "
                  "content_rowid='id')")
        n = len(keys)
        for s in range(0, n, CHUNK):
            with c:
                c.executemany("INSERT INTO rec VALUES (?, ?, ?, ?, ?, ?)",
                              ((i, keys[i], texts[i], bucket_of(i), group_of(i),
                                vecs[i].tobytes()) for i in range(s, min(n, s + CHUNK))))
        with c:
            c.execute("INSERT INTO fts(fts) VALUES ('rebuild')")
        self.index.init_index(max_elements=n, ef_construction=200, M=16)
        self.index.add_items(vecs, np.arange(n))
        self.index.save_index(self.ix_path)
        fd = os.open(self.ix_path, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)

    def open(self, n):
        self.index.load_index(self.ix_path, max_elements=n)

    def knn(self, qv, k):
        labels, _ = self.index.knn_query(np.asarray(qv, dtype=np.float32), k=k, num_threads=1)
        return [int(x) for x in labels[0]]

    def keys_of(self, ids):
        if not ids:
            return []
        rows = dict(self.conn().execute(
            f"SELECT id, key FROM rec WHERE id IN ({','.join('?' * len(ids))})", ids).fetchall())
        return [rows[i] for i in ids]

    @staticmethod
    def match(text):
        return " OR ".join('"' + w.replace('"', '""') + '"' for w in text.split())

    def text_ids(self, text, k, bucket=None):
        if bucket is None:
            sql = "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT ?"
            args = (self.match(text), k)
        else:
            sql = ("SELECT fts.rowid FROM fts JOIN rec ON rec.id = fts.rowid WHERE fts MATCH ? "
                   "AND rec.bucket = ? ORDER BY bm25(fts) LIMIT ?")
            args = (self.match(text), bucket, k)
        return [r[0] for r in self.conn().execute(sql, args)]

    def vector_ids(self, qv, k, bucket=None):
        if bucket is None:
            return self.knn(qv, k)
        # hnswlib 0.6 has no filter: over-fetch 1/selectivity times and keep the bucket's.
        ids = np.array(self.knn(qv, k * BUCKETS * 2))
        return [int(i) for i in ids[self.buckets[ids] == bucket][:k]]

    def hybrid(self, text, qv, k=10, depth=50, rrf=60.0, bucket=None):
        score = {}
        for ranked in (self.text_ids(text, depth, bucket), self.vector_ids(qv, depth, bucket)):
            for r, i in enumerate(ranked):
                score[i] = score.get(i, 0.0) + 1.0 / (rrf + r + 1)
        return self.keys_of(sorted(score, key=lambda i: -score[i])[:k])

    def get(self, key):
        return self.conn().execute("SELECT payload, bucket, grp, vector FROM rec WHERE key = ?",
                                   (key,)).fetchone()


def sqlite_load(work, folder):
    q = read_inputs(work)
    n = q["n"]
    vecs, texts, keys = read_records(work, n)
    input_rss = rss_kib("VmRSS")
    reset_peak_rss()
    t0, c0 = time.perf_counter(), time.process_time()
    p = SqlitePeer(folder)
    p.load(keys, texts, vecs)
    load_s, load_cpu_s = time.perf_counter() - t0, time.process_time() - c0
    p.conn().close()
    emit({"load_s": load_s, "load_cpu_s": load_cpu_s, "peak_rss_kib": rss_kib(),
          "input_rss_kib": input_rss})


def sqlite_query(work, folder, callers, target):
    q = read_inputs(work)
    n, f = q["n"], q["first"]
    reset_peak_rss()
    t0 = time.perf_counter()
    p = SqlitePeer(folder)
    p.open(n)
    p.index.set_ef(50)
    p.hybrid(f["text"], f["vec"])
    out = {"open_first_ms": (time.perf_counter() - t0) * 1e3}
    p.buckets = np.arange(n) % BUCKETS
    # Smallest ef whose vector top-10 agreement reaches ours.
    vq = q["lists"]["vector"]
    for ef in (10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024):
        p.index.set_ef(ef)
        got = [p.keys_of(p.knn(e["vec"], 10)) for e in vq]
        agree = sum(len(set(r) & set(t)) for r, t in zip(got, q["truth"])) / (10.0 * len(vq))
        out["ef"] = ef
        if target is None or agree >= target:
            break
    ef = out["ef"]
    p.index.set_ef(max(ef, 50))
    searchers = {
        "text_first": lambda e: p.keys_of(p.text_ids(e["text"], 10)),
        "text_repeat": lambda e: p.keys_of(p.text_ids(e["text"], 10)),
        "vector": lambda e: p.keys_of(p.knn(e["vec"], 10)),
        "hybrid": lambda e: p.hybrid(e["text"], e["vec"]),
        "filtered": lambda e: p.hybrid(e["text"], e["vec"], bucket=e["bucket"]),
    }
    # ef must cover k: 10 for vector, 50 for the hybrid, 2000 for the over-fetching filter.
    out["kinds"] = run_queries(searchers, q, callers, before=lambda kind: p.index.set_ef(
        {"vector": ef, "filtered": max(ef, 50 * BUCKETS * 2)}.get(kind, max(ef, 50))))
    keys = q["get_keys"]
    t0 = time.perf_counter()
    for k in keys:
        p.get(k)
    out["get_s"] = len(keys) / (time.perf_counter() - t0)
    out["query_rss_kib"] = rss_kib()
    emit(out)


# ---------------------------------------------------------------- driver

def child(args, role, system, extra=(), stdin=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", role, "--system", system,
           "--work", args.work, "--folder", os.path.join(args.work, system),
           "--callers", str(args.callers)] + list(extra)
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=stdin, text=True)


def result_of(proc, wait=True):
    for line in proc.stdout:
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    if wait:
        proc.wait()
    raise RuntimeError(f"child {proc.args} ended without a result (exit {proc.poll()})")


def run_system(args, system, target, loaded=None):
    """Loads and queries `system`; with `loaded` (its results of an earlier run in the same work
    folder) only the query phase runs, and the load figures are taken from there."""
    folder = os.path.join(args.work, system)
    os.makedirs(folder, exist_ok=True)
    out = {}
    if loaded is not None:
        out.update({k: v for k, v in loaded.items() if k not in ("kinds", "query_rss_kib")})
    if system == "lancedb":
        node = os.path.join(HERE, "lancedb_peer.mjs")
        for role in ("load", "query") if loaded is None else ("query",):
            cmd = ["node", node, role, args.work, folder, str(args.callers)]
            if role == "query" and target is not None:
                cmd.append(str(target))
            # Its deprecation warnings would otherwise repeat on every query.
            r = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, check=True,
                               env=dict(os.environ, LANCEDB_LOG="error"))
            out.update(json.loads([l for l in r.stdout.splitlines()
                                   if l.startswith("RESULT ")][-1][7:]))
    elif system == "ours" and loaded is not None:
        out.update(result_of(child(args, "query", system)))
    elif system == "ours":
        p = child(args, "load", system, stdin=subprocess.PIPE)
        out.update(result_of(p, wait=False))
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
        r = result_of(child(args, "reopen", system))
        out["kill_open_first_ms"], out["kill_count"] = r["open_first_ms"], r["count"]
        out.update(result_of(child(args, "query", system)))
    else:
        if loaded is None:
            out.update(result_of(child(args, "load", system)))
        extra = ["--target", str(target)] if target is not None else []
        out.update(result_of(child(args, "query", system, extra)))
    out["size_bytes"] = folder_size(folder)
    return out


def print_table(args, info, res):
    peers = [s for s in SYSTEMS if s in res and s != "ours"]
    cols = ["ours"] + peers
    hdr = f"{'measure':34s}" + "".join(f"{c:>12s}" for c in cols) + "".join(
        f"{'ours/' + c[:6]:>13s}" for c in peers)
    print(hdr)
    print("-" * len(hdr))

    def row(name, get, fmt="{:12.1f}"):
        vals = []
        for c in cols:
            try:
                vals.append(get(res[c]))
            except (KeyError, TypeError):
                vals.append(None)
        line = f"{name:34s}"
        for v in vals:
            line += fmt.format(v) if v is not None else f"{'-':>12s}"
        for v in vals[1:]:
            line += f"{vals[0] / v:13.2f}" if vals[0] is not None and v else f"{'-':>13s}"
        print(line)

    n = info["n"]
    row("load records/s", lambda r: n / r["load_s"], "{:12.0f}")
    row("load CPU s", lambda r: r["load_cpu_s"], "{:12.1f}")
    row("RSS with the input read, MiB", lambda r: r["input_rss_kib"] / 1024)
    row("peak RSS while loading, MiB", lambda r: r["peak_rss_kib"] / 1024)
    row("size on disk, MiB", lambda r: r["size_bytes"] / 2**20)
    row("open + 1st query, clean close, ms", lambda r: r["open_first_ms"])
    row("open + 1st query after SIGKILL, ms", lambda r: r["kill_open_first_ms"])
    row("get by key /s", lambda r: r["get_s"], "{:12.0f}")
    row("vector top-10 agreement", lambda r: r["kinds"]["vector"]["agreement"], "{:12.3f}")
    for kind in KINDS:
        k = lambda r, f: r["kinds"][kind][f]  # noqa: E731
        row(f"{kind}: p50 ms", lambda r: k(r, "p50_ms"), "{:12.3f}")
        row(f"{kind}: p99 ms", lambda r: k(r, "p99_ms"), "{:12.3f}")
        row(f"{kind}: CPU ms/query", lambda r: k(r, "cpu_ms"), "{:12.3f}")
        row(f"{kind}: q/s 1 caller", lambda r: k(r, "qps1"), "{:12.0f}")
        row(f"{kind}: q/s {args.callers} callers", lambda r: k(r, "qps8"), "{:12.0f}")
        row(f"{kind}: source in top 10", lambda r: k(r, "src_in_top10"), "{:12.3f}")
    row("query process peak RSS, MiB", lambda r: r["query_rss_kib"] / 1024)
    notes = []
    if "ours" in res:
        notes.append(f"ours after SIGKILL: {res['ours'].get('kill_count')} of {n} records")
    if "sqlite" in res:
        notes.append(f"sqlite+hnswlib ef = {res['sqlite'].get('ef')}")
    if "lancedb" in res:
        notes.append(f"lancedb ef = {res['lancedb'].get('ef')}")
    print("(" + "; ".join(notes) + ")")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--records", type=int, default=150000)
    ap.add_argument("--queries", type=int, default=200, help="queries per kind")
    ap.add_argument("--callers", type=int, default=8)
    ap.add_argument("--data", default=os.path.join(os.path.dirname(HERE), "data", "realvec"))
    ap.add_argument("--systems", default=",".join(SYSTEMS))
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--reuse", metavar="WORK",
                    help="a work folder kept by --keep: run only the query phases of the systems "
                         "it loaded (load figures are the earlier run's); the folder is kept")
    ap.add_argument("--profile", default="",
                    help="comma-separated query kinds of ours to record with perf afterwards")
    ap.add_argument("--kind", help=argparse.SUPPRESS)
    ap.add_argument("--seconds", type=float, default=15, help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--system", help=argparse.SUPPRESS)
    ap.add_argument("--folder", help=argparse.SUPPRESS)
    ap.add_argument("--target", type=float, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        role = (args.system, args.child)
        if role == ("ours", "load"):
            ours_load(args.work, args.folder)
        elif role == ("ours", "reopen"):
            ours_reopen(args.work, args.folder)
        elif role == ("ours", "query"):
            ours_query(args.work, args.folder, args.callers)
        elif role == ("ours", "repeat"):
            ours_repeat(args.work, args.folder, args.kind, args.seconds)
        elif role == ("sqlite", "load"):
            sqlite_load(args.work, args.folder)
        elif role == ("sqlite", "query"):
            sqlite_query(args.work, args.folder, args.callers, args.target)
        return 0

    systems = [s for s in args.systems.split(",") if s]
    if not args.reuse and not os.path.exists(os.path.join(args.data, f"paragraphs-{DIM}.f32")):
        print(f"no records in {args.data}: run scripts/make-real-vectors first")
        return 1
    if "lancedb" in systems and not os.path.isdir(
            os.path.join(HERE, "node", "node_modules", "@lancedb")):
        print("LanceDB is missing: npm ci --prefix bench/node")
        return 1
    earlier = {}
    if args.reuse:
        args.work, args.keep = os.path.abspath(args.reuse), True
        with open(os.path.join(args.work, "results.json")) as f:
            earlier = json.load(f)
        systems = [s for s in systems if s in earlier]
    else:
        args.work = tempfile.mkdtemp(prefix="zr_e2e_")
    try:
        t0 = time.perf_counter()
        if args.reuse:
            q = read_inputs(args.work)
            info = {"n": q["n"], "real": q["n"], "queries": len(q["lists"]["vector"])}
            print(f"reusing {args.work}: {info['n']} records", flush=True)
        else:
            info = build_dataset(args.records, args.data, args.work, args.queries, args.seed)
            print(f"data set: {info['n']} records ({info['real']} corpus paragraphs), "
                  f"{args.queries} queries per kind, built in {time.perf_counter() - t0:.0f} s",
                  flush=True)
        res, target = {}, None
        for s in systems:
            t0 = time.perf_counter()
            res[s] = run_system(args, s, target, earlier.get(s))
            if s == "ours":
                target = res[s]["kinds"]["vector"]["agreement"]
            with open(os.path.join(args.work, "results.json"), "w") as f:
                json.dump({**earlier, **res}, f, indent=1)
            print(f"{s}: done in {time.perf_counter() - t0:.0f} s (load avg "
                  f"{os.getloadavg()[0]:.1f})", flush=True)
        print()
        print(f"cores: {os.cpu_count()}  load average: "
              + " ".join(f"{x:.1f}" for x in os.getloadavg())
              + f"  records: {info['n']} x {DIM}-d  callers: {args.callers}")
        print_table(args, info, res)
        if args.profile and "ours" in res:
            profile(args, [k for k in args.profile.split(",") if k])
    finally:
        if args.keep:
            print(f"work folder kept: {args.work}")
        else:
            shutil.rmtree(args.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
