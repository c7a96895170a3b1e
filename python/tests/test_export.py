import json
import os
import struct

import pytest

import zuruver_py
from zuruver_py import Client


@pytest.fixture
def db(tmp_path):
    c = Client(str(tmp_path / "db"), backend="memory")
    yield c
    c.close()


def stream(records, count=None, magic=b"TDBJSON\n", version=1):
    body = json.dumps(records).encode()
    n = len(records) if count is None else count
    return magic + bytes([version]) + struct.pack("<Q", n) + body


def test_export_then_import_round_trip(db, tmp_path):
    db.put("notes", "a", "alpha text", metadata={"n": 1, "tag": "x"}, vector=[0.5, 0.25])
    db.put("notes", "b", "beta text")
    db.put("other", "c", "gamma")
    path = str(tmp_path / "out" / "notes.jsonl")  # the folder is created
    r = db.export_namespace(path, "notes")
    assert list(r) == ["records_exported", "namespaces", "path", "duration_ms"]
    assert r["records_exported"] == 2 and r["namespaces"] == ["notes"] and r["path"] == path
    assert os.stat(path).st_mode & 0o777 == 0o600  # user data: owner-only
    lines = open(path).read().splitlines()
    assert len(lines) == 2 and all(len(json.loads(l)) == 23 for l in lines)

    all_path = str(tmp_path / "all.jsonl")
    r = db.export_all(all_path)
    assert r["records_exported"] == 3 and r["namespaces"] == ["notes", "other"]

    fresh = Client(str(tmp_path / "db2"), backend="memory")
    try:
        r = fresh.import_file(path)
        assert r == {"inserted": 2, "updated": 0, "skipped": 0, "errors": 0,
                     "duration_ms": r["duration_ms"]}
        got = fresh.memory.get("notes", "a")
        assert got.payload == "alpha text" and got.metadata == {"n": 1, "tag": "x"}
        assert list(got.vector) == [0.5, 0.25]
        assert fresh.import_file(path)["updated"] == 2
    finally:
        fresh.close()


def test_export_of_nothing_writes_an_empty_file(db, tmp_path):
    r = db.export_all(str(tmp_path / "e.jsonl"))
    assert r["records_exported"] == 0 and r["namespaces"] == []
    r = db.export_namespace(str(tmp_path / "n.jsonl"), "nothing_here")
    assert r["records_exported"] == 0 and r["namespaces"] == ["nothing_here"]
    assert os.path.getsize(tmp_path / "e.jsonl") == 0


def test_import_counts_blank_and_bad_lines(db, tmp_path):
    db.put("ns", "k1", "one")
    db.put("ns", "k2", "two")
    src = tmp_path / "src.jsonl"
    db.export_namespace(str(src), "ns")
    good = src.read_text().splitlines()
    mixed = tmp_path / "mixed.jsonl"
    mixed.write_text(good[0] + "\n   \n{not json\n" + good[1] + "\n")
    fresh = Client(str(tmp_path / "db2"), backend="memory")
    try:
        r = fresh.import_file(str(mixed))
        assert (r["inserted"], r["skipped"], r["errors"]) == (2, 1, 1)
    finally:
        fresh.close()


def test_path_rules(db, tmp_path, monkeypatch):
    bad = str(tmp_path / "x" / ".." / "escape.jsonl")
    with pytest.raises(zuruver_py.ValidationError):
        db.export_all(bad)
    assert not os.path.exists(tmp_path / "escape.jsonl")
    with pytest.raises(zuruver_py.StorageError):
        db.import_file(str(tmp_path / "missing.jsonl"))
    # With a base folder every path must resolve inside it.
    base = tmp_path / "base"
    base.mkdir()
    monkeypatch.setenv("ZURUVER_EXPORT_BASE_DIR", str(base))
    confined = Client(str(tmp_path / "db3"), backend="memory")
    try:
        confined.put("ns", "k", "v")
        assert confined.export_all("inside.jsonl")["records_exported"] == 1
        assert (base / "inside.jsonl").exists()
        with pytest.raises(zuruver_py.ValidationError):
            confined.export_all(str(tmp_path / "outside.jsonl"))
        assert not (tmp_path / "outside.jsonl").exists()
    finally:
        confined.close()


def test_bulk_import_bytes_and_file(db, tmp_path):
    recs = [{"namespace": "bulk", "key": f"k{i}", "payload": f"p{i}", "metadata": {},
             "vector": [float(i), 1.0]} for i in range(3)]
    r = db.bulk_import_bytes(stream(recs))
    assert list(r) == ["total_records", "batches_committed", "duration_ms"]
    assert r["total_records"] == 3 and r["batches_committed"] == 1
    assert db.memory.get("bulk", "k2").payload == "p2"
    f = tmp_path / "d.tdbdump"
    f.write_bytes(stream(recs[:1]))
    assert db.bulk_import(str(f))["total_records"] == 1
    empty = db.bulk_import_bytes(stream([]))
    assert (empty["total_records"], empty["batches_committed"]) == (0, 0)


@pytest.mark.parametrize("data,exc,text", [
    (bytearray(stream([])), TypeError, "while processing 'data'"),
    (memoryview(stream([])), TypeError, "while processing 'data'"),
    (b"TDBJSON\n\x01\x00\x00", zuruver_py.StorageError, ""),
    (stream([], magic=b"NOTMAGIC"), zuruver_py.ValidationError, "NOTMAGIC"),
    (stream([], version=2), zuruver_py.ValidationError, "unsupported format version: 2"),
    (stream([], count=5), zuruver_py.ValidationError, "declared 5 records but got 0"),
    (b"TDBJSON\n\x01" + struct.pack("<Q", 1) + b"[{", zuruver_py.ValidationError, ""),
])
def test_bulk_framing_errors(db, data, exc, text):
    with pytest.raises(exc) as info:
        db.bulk_import_bytes(data)
    assert text in str(info.value) + " ".join(getattr(info.value, "__notes__", []))


def test_read_only_and_closed(tmp_path):
    path = str(tmp_path / "db")
    c = Client(path)
    c.put("ns", "k", "v")
    out = str(tmp_path / "x.jsonl")
    c.export_all(out)
    c.close()
    ro = Client(path, read_only=True)
    try:
        assert ro.export_all(str(tmp_path / "y.jsonl"))["records_exported"] == 1
        with pytest.raises(zuruver_py.ValidationError, match="import_file is not available"):
            ro.import_file(out)
        with pytest.raises(zuruver_py.ValidationError):
            ro.bulk_import_bytes(stream([]))
    finally:
        ro.close()
    with pytest.raises(TypeError):
        ro.export_all(42)
    for call in (lambda: ro.export_all(out), lambda: ro.system.import_file(out),
                 lambda: ro.bulk_import_bytes(b"")):
        with pytest.raises(RuntimeError, match="database is closing"):
            call()


def test_signatures():
    for name, sig in {"export_all": "($self, path)",
                      "export_namespace": "($self, path, namespace)",
                      "import_file": "($self, path)", "bulk_import": "($self, path)",
                      "bulk_import_bytes": "($self, data)"}.items():
        assert getattr(Client, name).__text_signature__ == sig
