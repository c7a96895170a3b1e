import threading

import pytest

import zuruver_py
from zuruver_py import Client


@pytest.fixture
def db(tmp_path):
    c = Client(str(tmp_path / "db"), backend="memory")
    yield c
    c.close()


def test_put_get_delete_round_trip(db):
    rec = db.put("notes", "k1", "hello world", metadata={"tag": "a", "n": 3},
                 vector=[0.1, 0.2, 0.3], ttl_ms=None, sparse_vector={7: 0.5})
    assert rec.namespace == "notes" and rec.key == "k1" and rec.version == 1
    got = db.memory.get("notes", "k1")
    assert got.payload == "hello world"
    assert got.metadata == {"n": 3, "tag": "a"}
    assert list(got.vector) == pytest.approx([0.1, 0.2, 0.3])
    assert db.put("notes", "k1", "again").version == 2
    assert db.memory.delete("notes", "k1") is True
    assert db.memory.get("notes", "k1") is None
    assert db.memory.delete("notes", "k1") is False


def test_empty_vector_means_no_vector(db):
    assert db.put("ns", "a", "p", vector=[]).vector is None
    assert db.put("ns", "b", "p", vector=None).vector is None


def test_put_argument_errors_come_before_the_gate(tmp_path):
    c = Client(str(tmp_path / "db"), backend="memory")
    c.close()
    with pytest.raises(TypeError) as info:
        c.put("ns", "k", "p", metadata=[("a", 1)])
    assert "while processing 'metadata'" in info.value.__notes__
    with pytest.raises(RuntimeError, match="database is closing"):
        c.put("ns", "k", "p")
    with pytest.raises(RuntimeError, match="database is closing"):
        c.memory.put("ns", "k", "p")


def test_bad_metadata_value_writes_nothing(db):
    with pytest.raises(TypeError, match="Unsupported field value"):
        db.put("ns", "k", "p", metadata={"x": (1, 2)})
    assert db.memory.get("ns", "k") is None
    db.close()  # the guard was released: close does not hang


def test_non_finite_values_are_refused(db):
    with pytest.raises(zuruver_py.ValidationError):
        db.put("ns", "k", "p", vector=[float("nan"), 1.0])


def test_count_list_and_delete_by_filter(db):
    for i in range(25):
        db.put("ns", f"k{i:02}", f"payload {i}", metadata={"i": i, "even": i % 2 == 0})
    db.put("other", "x", "y")
    assert db.count("ns") == 25
    assert db.count("ns", {}) == 25
    assert db.count("ns", {"i": {}}) == 25
    assert db.count("ns", {"i": {"$gte": 20}}) == 5
    assert db.count("ns", {"i": {"$lt": 10.5}}) == 11
    assert db.count("ns", {"even": True}) == 13
    page = db.memory.list("ns", limit=10)
    assert len(page) == 10 and page.next_cursor is not None
    keys = [r.key for r in page]
    nxt = db.memory.list("ns", limit=10, cursor=page.next_cursor)
    assert not set(keys) & {r.key for r in nxt}
    assert len(db.memory.list("ns", filters={"even": False}, limit=100)) == 12
    with pytest.raises(TypeError):
        db.memory.list("ns", limit=None)
    with pytest.raises(zuruver_py.ValidationError):
        db.delete_by_filter("ns", {})
    with pytest.raises(TypeError) as info:
        db.delete_by_filter("ns", None)
    assert "while processing 'filters'" in info.value.__notes__
    assert db.delete_by_filter("ns", {"i": {"$lt": 5}}) == 5
    assert db.count("ns") == 20
    assert db.list_namespaces() == ["ns", "other"]


def test_views(db):
    m1, m2 = db.memory, db.memory
    assert m1 is not m2
    methods = lambda v: [n for n in type(v).__dict__ if not n.startswith("__")]
    assert len(methods(db.memory)) == 19
    assert len(methods(db.graph)) == 11
    assert len(methods(db.system)) == 18
    assert len(methods(db.wiki)) == 1
    assert db.system.capabilities() == db.capabilities()
    with pytest.raises(TypeError) as info:
        db.memory.put("ns", nope=1)
    assert str(info.value).startswith("Client.put()")


def test_view_keeps_client_alive(tmp_path):
    view = Client(str(tmp_path / "db"), backend="memory").memory
    view.put("ns", "k", "p")
    assert view.get("ns", "k").payload == "p"
    view.__class__  # still usable
    sysv = Client(str(tmp_path / "db2"), backend="memory").system
    sysv.close()
    sysv.close()


def test_concurrent_threads_write_and_read(db):
    errors = []

    def worker(t):
        try:
            for i in range(50):
                db.put("ns", f"t{t}-{i}", "p", vector=[float(t), float(i), 1.0])
                assert db.memory.get("ns", f"t{t}-{i}") is not None
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert db.count("ns") == 200
