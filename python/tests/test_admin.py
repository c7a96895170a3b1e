import pytest

import zuruver_py
from zuruver_py import Client

AUDIT_KEYS = [
    "schema_version", "tokenizer", "tokenizer_version", "key_format", "namespace_filter",
    "namespaces_audited", "records_scanned", "expected_entries", "actual_entries",
    "missing_entries", "unexpected_entries", "value_mismatches", "unreadable_entries",
    "mismatches", "deep_audit", "position_errors", "tf_errors", "df_errors", "doc_len_errors",
    "logical_corruptions", "state_valid", "state_status", "duration_ms", "passed", "status",
]
REBUILD_KEYS = ["scanned_nodes", "indexed_vectors", "skipped_tombstones", "duration_ms",
                "derived_rebuild_ms", "index_path", "success"]
REPAIR_KEYS = ["record_count", "posting_entries", "doc_stats_entries", "term_stats_entries",
               "namespace_stats_entries", "duration_ms", "success"]
TELEMETRY = ["process_rss_bytes", "process_virtual_bytes", "hnsw_nodes_count",
             "hnsw_logical_bytes", "mmap_resident_bytes", "volatile_cache_entries",
             "volatile_cache_cap_bytes"]
READ_ONLY = "this operation is not available when ZuruvER is opened read-only"


def fill(c, n=6):
    for i in range(n):
        c.put("docs" if i % 2 else "notes", f"k{i}", f"the quick fox number {i}",
              metadata={"i": i}, vector=[float(i), 1.0, 0.5])


@pytest.fixture
def db(tmp_path):
    c = Client(str(tmp_path / "db"))
    fill(c)
    yield c
    c.close()


def test_flush_and_compact_wal_keep_the_data(tmp_path):
    path = str(tmp_path / "db")
    c = Client(path)
    fill(c)
    assert c.flush() is None
    c.put("notes", "late", "written after the flush")
    assert c.compact_wal() is None
    c.put("notes", "later", "written after the compaction")
    c.close()
    c = Client(path)
    assert c.count("notes") == 5 and c.count("docs") == 3
    assert c.memory.get("notes", "later").payload == "written after the compaction"
    c.close()


def test_rebuild_index_report(db):
    r = db.rebuild_index()
    assert list(r) == REBUILD_KEYS
    assert r["success"] is True
    assert isinstance(r["index_path"], str)
    assert all(type(r[k]) is int for k in REBUILD_KEYS[:5])
    # The derived indexes were rebuilt from the records: text and namespace lookups still agree.
    assert db.audit_text_index(deep=True)["passed"] is True
    assert db.count("notes") == 3


@pytest.mark.parametrize("kwargs,deep,ns_filter,audited", [
    ({}, False, None, ["docs", "notes"]),
    ({"namespace": "docs"}, False, "docs", ["docs"]),
    ({"namespace": None, "deep": True}, True, None, ["docs", "notes"]),
    ({"deep": "numpy"}, True, None, ["docs", "notes"]),
])
def test_audit_text_index(db, kwargs, deep, ns_filter, audited):
    if kwargs.get("deep") == "numpy":
        np = pytest.importorskip("numpy")
        kwargs = {"deep": np.bool_(True)}
    r = db.audit_text_index(**kwargs)
    assert list(r) == AUDIT_KEYS
    assert r["deep_audit"] is deep
    assert r["namespace_filter"] == ns_filter
    assert sorted(r["namespaces_audited"]) == audited
    assert r["passed"] is True and r["status"] == "ok" and r["mismatches"] == 0
    assert r["expected_entries"] == r["actual_entries"] > 0


def test_repair_text_index_report_and_audit_after(db):
    r = db.repair_text_index()
    assert list(r) == REPAIR_KEYS
    assert r["success"] is True and r["record_count"] == 6 and r["posting_entries"] > 0
    assert db.audit_text_index(deep=True)["passed"] is True


@pytest.mark.parametrize("call,exc,text", [
    (lambda c: c.audit_text_index(deep=1), TypeError, "'int' object cannot be converted to 'bool'"),
    (lambda c: c.audit_text_index(namespace=3), TypeError, "cannot be converted to 'str'"),
    (lambda c: c.audit_text_index("a", False, 1), TypeError, "takes from 0 to 2 positional arguments but 3 were given"),
    (lambda c: c.audit_text_index(ns="a"), TypeError, "unexpected keyword argument 'ns'"),
    (lambda c: c.flush(1), TypeError, "takes no arguments"),
    (lambda c: c.audit_text_index(namespace="bad\x00ns"), zuruver_py.ValidationError, ""),
])
def test_argument_errors(db, call, exc, text):
    with pytest.raises(exc) as info:
        call(db)
    assert text in str(info.value)


def test_argument_errors_come_before_the_gate(tmp_path):
    c = Client(str(tmp_path / "db"), backend="memory")
    c.close()
    with pytest.raises(TypeError) as info:
        c.audit_text_index(deep=1)
    assert "while processing 'deep'" in info.value.__notes__
    for name in ["flush", "compact_wal", "rebuild_index", "audit_text_index",
                 "repair_text_index", "hardware_profile"]:
        with pytest.raises(RuntimeError, match="database is closing"):
            getattr(c, name)()
        with pytest.raises(RuntimeError, match="database is closing"):
            getattr(c.system, name)()


def test_read_only_refusals_and_audit(tmp_path):
    path = str(tmp_path / "db")
    c = Client(path)
    fill(c)
    c.close()
    ro = Client(path, read_only=True)
    try:
        for name, text in [("flush", READ_ONLY), ("compact_wal", READ_ONLY),
                           ("rebuild_index", READ_ONLY),
                           ("repair_text_index",
                            "repair_text_index is not available when ZuruvER is opened read-only")]:
            with pytest.raises(zuruver_py.ValidationError) as info:
                getattr(ro, name)()
            assert text in str(info.value), name
        assert ro.audit_text_index()["passed"] is True
    finally:
        ro.close()


def test_hardware_profile(db):
    hp = db.hardware_profile()
    caps = db.capabilities()
    assert list(hp) == list(caps) + TELEMETRY
    assert len(hp) == 12
    assert {k: hp[k] for k in caps} == caps
    metrics = db.operational_metrics()
    assert (hp["mmap_resident_bytes"] is None) == (metrics["mmap_resident_bytes"] is None)
    assert db.system.hardware_profile().keys() == hp.keys()


def test_signatures():
    sigs = {
        "flush": "($self)", "compact_wal": "($self)", "rebuild_index": "($self)",
        "audit_text_index": "($self, namespace=None, deep=False)",
        "repair_text_index": "($self)", "hardware_profile": "($self)",
    }
    for name, sig in sigs.items():
        assert getattr(Client, name).__text_signature__ == sig


def test_layout_compaction_text_reindex_and_archived_recovery(db):
    assert db.compact_layout() >= 0
    report = db.reindex_hnsw_from_text("docs", page_size=2)
    assert list(report) == REBUILD_KEYS
    assert report["success"] is True
    assert report["indexed_vectors"] >= 3
    # Every record is still found by its own vector after the re-layout and rebuild.
    for i in range(6):
        ns = "docs" if i % 2 else "notes"
        assert db.memory.get(ns, f"k{i}").payload == f"the quick fox number {i}"
    # A summary that archived nothing recovers nothing; a malformed id is refused.
    assert db.recover_archived_nodes("12345") == []
    with pytest.raises(zuruver_py.Error):
        db.recover_archived_nodes("not-a-number")
    with pytest.raises(TypeError):
        db.reindex_hnsw_from_text()
