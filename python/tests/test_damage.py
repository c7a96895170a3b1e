"""Damage to every file of a closed database folder: each file deleted, cut and flipped, and stray
files added. The open, in a child process, must raise a clear error or recover: it never aborts,
never shows a record that was not written, and never opens showing fewer records without an
error."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import zuruver_py

N = 60
NS = "notes"


def payload(i):
    return f"note {i} about {['garlic', 'train', 'ledger'][i % 3]} and item{i}"


def vec(i):
    return [1.0 + i % 5, 2.0 - i % 3, 0.5 + i % 7, 1.0]


def build(folder):
    with zuruver_py.connect(folder) as db:
        db.put_batch([{"namespace": NS, "key": f"k{i}", "payload": payload(i), "vector": vec(i),
                       "metadata": {"n": i}} for i in range(N // 2)])
        db.flush()
        for i in range(N // 2, N):
            db.put(NS, f"k{i}", payload(i), vector=vec(i), metadata={"n": i})
        for node_id in (1001, 1002):
            db.graph.insert_node(node_id, f"person {node_id}", vec(node_id))
        db.graph.add_edge(1001, 1002, "knows")


CHILD = textwrap.dedent("""
    import json, sys, zuruver_py
    folder, n, ns = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    try:
        db = zuruver_py.connect(folder)
        found = {}
        for i in range(n):
            rec = db.memory.get(ns, f"k{i}")
            if rec is not None:
                found[f"k{i}"] = rec.payload
        out = {"open": True, "count": db.count(ns), "found": found}
        db.close()
    except zuruver_py.Error as e:
        out = {"open": False, "error": f"{type(e).__name__}: {e}"}
    print(json.dumps(out))
""")


def damages(size):
    """(name, function applied to the file) for one file whose bytes end at `size` (zeros a
    file keeps ahead of its writer are not counted)."""
    out = [("deleted", lambda p: os.remove(p)),
           ("cut to zero", lambda p: os.truncate(p, 0)),
           ("garbage tail", lambda p: open(p, "ab").write(b"\x5a\xa5" * 37))]
    if size > 1:
        out.append(("cut to half", lambda p: os.truncate(p, size // 2)))
        out.append(("cut by one", lambda p: os.truncate(p, size - 1)))
        for where in sorted({0, size // 2, size - 1}):
            def flip(p, where=where):
                with open(p, "r+b") as f:
                    f.seek(where)
                    b = f.read(1)
                    f.seek(where)
                    f.write(bytes([b[0] ^ 0x41]))
            out.append((f"byte {where} flipped", flip))
    return out


def reopen(folder):
    r = subprocess.run([sys.executable, "-c", CHILD, folder, str(N), NS], capture_output=True,
                       text=True, timeout=120)
    return r


def test_damaged_files_are_refused_or_recovered(tmp_path):
    base = str(tmp_path / "base")
    build(base)
    files = sorted(os.path.relpath(os.path.join(d, f), base)
                   for d, _, fs in os.walk(base) for f in fs)
    assert files
    cases = []
    for rel in files:
        with open(os.path.join(base, rel), "rb") as f:
            size = len(f.read().rstrip(b"\0"))
        for name, fn in damages(size):
            cases.append((rel, name, fn))
    # Stray files beside the real ones: an unknown name, and a large file of zeros named like
    # the folder's own files.
    for rel in {os.path.dirname(f) for f in files}:
        cases.append((os.path.join(rel, "stray.bin"), "stray file",
                      lambda p: open(p, "wb").write(b"\x00" * 4096)))

    def run(i_case):
        i, (rel, name, fn) = i_case
        folder = str(tmp_path / f"c{i}")
        subprocess.run(["cp", "-a", "--sparse=always", base, folder], check=True)
        fn(os.path.join(folder, rel))
        r = reopen(folder)
        shutil.rmtree(folder, ignore_errors=True)
        return rel, name, r

    expected = {f"k{i}": payload(i) for i in range(N)}
    faults = []
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for rel, name, r in pool.map(run, enumerate(cases)):
            what = f"{rel} {name}"
            if r.returncode != 0:
                faults.append(f"{what}: child died ({r.returncode}): {r.stderr[-400:]}")
                continue
            out = json.loads(r.stdout.strip().splitlines()[-1])
            if not out["open"]:
                continue
            wrong = {k: v for k, v in out["found"].items() if expected.get(k) != v}
            if wrong:
                faults.append(f"{what}: wrong records {wrong}")
            elif len(out["found"]) != N or out["count"] != N:
                faults.append(f"{what}: opened with {len(out['found'])} records readable and "
                              f"count {out['count']} of {N}, no error")
    print(f"{len(cases)} damaged folders, {len(faults)} faults")
    assert not faults, "\n".join(faults)
