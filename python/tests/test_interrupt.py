# Ctrl-C during a long call: the call stops at the next chunk boundary with KeyboardInterrupt,
# leaving whole chunks only. A watcher thread sends SIGINT once the call has visibly started
# (its first chunk is stored, or its first bytes arrived), never after a sleep.
import contextlib
import json
import os
import sys
import signal
import struct
import threading

import numpy as np
import pytest

from zuruver_py import Client

CHUNK = 100
N = 60 * CHUNK
# The calls that are only ever interrupted get far more chunks than they need before the signal
# lands, so a loaded machine that is slow to deliver it still finds them running.
N_LONG = 10 * N
IMPORT_CHUNK = 1000  # records per engine batch of an export-file import


@pytest.fixture
def env(monkeypatch):
    monkeypatch.setenv("ZURUVER_BATCH_SIZE", str(CHUNK))
    monkeypatch.setenv("ZURUVER_BULK_COMMIT_INTERVAL", str(CHUNK))


@pytest.fixture
def db(tmp_path, env):
    c = Client(str(tmp_path / "db"), backend="memory")
    yield c
    c.close()


@contextlib.contextmanager
def sigint_when(started, handler):
    """While the block runs, a watcher thread sends SIGINT to the main thread once started()
    holds; `handler` serves SIGINT meanwhile."""
    main = threading.main_thread().ident
    assert threading.get_ident() == main
    done = threading.Event()

    def watch():
        while not done.is_set():
            if started():
                signal.pthread_kill(main, signal.SIGINT)
                return

    previous = signal.signal(signal.SIGINT, handler)
    watcher = threading.Thread(target=watch)
    try:
        watcher.start()
        yield
    finally:
        done.set()
        watcher.join()
        signal.signal(signal.SIGINT, previous)


def interrupted(call, started):
    """Runs call() with SIGINT sent once started() holds. A signal that lands after the call is
    recorded instead of raised, so that the test fails rather than the session."""
    state = {"in_call": False, "late": False, "raised": False}

    def handler(signum, frame):
        if state["in_call"]:
            raise KeyboardInterrupt
        state["late"] = True

    with sigint_when(started, handler):
        state["in_call"] = True
        try:
            call()
        except KeyboardInterrupt:
            state["raised"] = True
        finally:
            state["in_call"] = False
    assert state["raised"], "the call ran to its end"
    assert not state["late"]


def assert_whole_chunks(db, ns, chunk, total=N):
    n = db.count(ns)
    assert 0 < n < total and n % chunk == 0, n
    # Chunks go in input order: the first n keys are stored, with their index entries.
    assert db.memory.get(ns, f"k{n - 1}") is not None
    assert db.memory.get(ns, f"k{n}") is None
    assert {h.key for h in db.search(ns, [], text_query=f"w{n - 1}")} == {f"k{n - 1}"}


def test_put_batch_raw_stops_between_chunks(db):
    rng = np.random.default_rng(15)
    vectors = rng.random((N_LONG, 8), dtype=np.float32)
    keys = [f"k{i}" for i in range(N_LONG)]
    payloads = [f"w{i}" for i in range(N_LONG)]
    interrupted(lambda: db.put_batch_raw(vectors, keys, payloads=payloads),
                lambda: db.memory.get("default", "k0") is not None)
    assert_whole_chunks(db, "default", CHUNK, N_LONG)


def bulk_stream(records):
    body = json.dumps(records).encode()
    return b"TDBJSON\n" + bytes([1]) + struct.pack("<Q", len(records)) + body


def records(n):
    return [{"namespace": "bulk", "key": f"k{i}", "payload": f"w{i}", "metadata": {},
             "vector": [float(i), 1.0]} for i in range(n)]


def test_bulk_import_stops_between_chunks(db):
    data = bulk_stream(records(N_LONG))
    interrupted(lambda: db.bulk_import_bytes(data),
                lambda: db.memory.get("bulk", "k0") is not None)
    assert_whole_chunks(db, "bulk", CHUNK, N_LONG)


def test_import_file_stops_between_chunks(tmp_path, env):
    src = Client(str(tmp_path / "src"), backend="memory")
    src.bulk_import_bytes(bulk_stream(records(N)))
    dump = str(tmp_path / "all.jsonl")
    src.export_namespace(dump, "bulk")
    src.close()
    with open(dump) as f:
        lines = f.read().splitlines()
    # The import keeps file order; order the file by key number so the check above holds.
    lines.sort(key=lambda l: int(json.loads(l)["key"][1:]))
    with open(dump, "w") as f:
        f.write("\n".join(lines) + "\n")
    db = Client(str(tmp_path / "db"), backend="memory")
    try:
        interrupted(lambda: db.import_file(dump), lambda: db.memory.get("bulk", "k0") is not None)
        assert_whole_chunks(db, "bulk", IMPORT_CHUNK)
    finally:
        db.close()


def test_export_to_a_pipe_stops_at_a_line_boundary(db, tmp_path):
    db.bulk_import_bytes(bulk_stream(records(N)))
    fifo = str(tmp_path / "out.pipe")
    os.mkfifo(fifo)
    got = bytearray()
    first = threading.Event()

    def read():
        with open(fifo, "rb") as f:
            while chunk := f.read(4096):
                got.extend(chunk)
                first.set()
        first.set()

    reader = threading.Thread(target=read)
    reader.start()
    try:
        # The pipe holds far less than the export: it cannot end before the reader has read.
        interrupted(lambda: db.export_namespace(fifo, "bulk"), first.is_set)
    finally:
        reader.join()
    text = bytes(got).decode()
    assert text.endswith("\n")
    assert 0 < text.count("\n") < N


def running_line(code, line):
    """True while the main thread stands on `line` of `code` without the lock: for a call into
    the module, once its engine work runs (argument conversion keeps the lock)."""
    main = threading.main_thread().ident

    def check():
        frame = sys._current_frames().get(main)
        return frame is not None and frame.f_code is code and frame.f_lineno == line

    return check


def test_search_batch_runs_signal_handlers_between_parts(db):
    # Nothing shows a search batch's progress, so the handler leaves a trace instead: it stores
    # a record that every later query finds first. Searches after it must see it, which only
    # holds when the handler ran inside the call.
    q = [1.0, 0.0, 0.0, 0.0]
    db.put_batch([{"key": f"k{i}", "vector": [0.0, 1.0, float(i), 0.0]} for i in range(50)])
    queries = [q] * 40000
    calls = []

    def handler(signum, frame):
        calls.append(signum)
        db.put("default", "late", "", vector=q)

    def search():
        return db.search_batch(queries, top_k=1)

    started = running_line(search.__code__, search.__code__.co_firstlineno + 1)
    with sigint_when(started, handler):
        results = search()
    assert calls == [signal.SIGINT]
    late = db.memory.get("default", "late").node_id
    assert results[0][0][0] != late  # the first part ran before the handler
    assert results[-1][0][0] == late

    # A handler that raises ends the batch with its exception.
    interrupted(search, started)
