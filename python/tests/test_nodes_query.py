import re
import threading

import pytest

import zuruver_py
from zuruver_py import Client

NODE_KEYS = ["id", "confidence_score", "importance", "hits", "last_accessed", "epoch", "tier",
             "is_alive", "vector", "vector_dims", "fields", "edges"]


@pytest.fixture
def db(tmp_path):
    c = Client(str(tmp_path / "db"), backend="memory")
    yield c
    c.close()


def test_node_dict_and_vectors(db):
    db.insert_node(7, "hello", [0.0, 0.5], fields={"b": 2, "a": "x", "content": "wins"})
    n = db.get_node(7)
    assert list(n) == NODE_KEYS
    assert n["id"] == 7 and n["tier"] == "Cold" and n["is_alive"] is True
    assert n["vector"] == [0.0, 0.5] and n["vector_dims"] == 2
    assert list(n["fields"]) == ["a", "b", "content"]
    assert n["fields"]["content"] == "wins"
    assert n["confidence_score"] == 0.5 and n["edges"] == []
    for vec in ([], [0.0, 0.0, 0.0]):
        db.insert_node(8, "c", vec)
        n = db.get_node(8)
        assert n["vector"] is None and n["vector_dims"] == 0
        assert n["fields"] == {"content": "c"}
    assert db.get_node(12345) is None
    db.delete_node(8)
    assert db.get_node(8) is None
    db.delete_node(id=7, reason="cleanup")
    assert db.get_node(7) is None


def test_edges_weights_and_missing_ends(db):
    big = 2**128 - 1
    db.insert_node(1, "a", [1.0])
    db.insert_node(big, "b", [1.0])
    db.add_edge(1, big, "knows", weight=0.1, created_at_ms=5)
    db.add_edge(source_id=1, target_id=big, label="likes")
    src, dst = db.get_node(1), db.get_node(big)
    assert src["edges"] == [(big, "knows", 0.10000000149011612), (big, "likes", 1.0)]
    assert dst["edges"] == [(1, "knows", 0.10000000149011612), (1, "likes", 1.0)]
    assert all(isinstance(e, tuple) for e in src["edges"])
    with pytest.raises(zuruver_py.NotFoundError):
        db.add_edge(1, 99, "x")
    assert len(db.get_node(1)["edges"]) == 2  # no half-edge left behind


@pytest.mark.parametrize("call, exc, param", [
    (lambda d: d.get_node(-1), OverflowError, "id"),
    (lambda d: d.get_node(2**128), OverflowError, "id"),
    (lambda d: d.get_node(1.0), TypeError, "id"),
    (lambda d: d.delete_node("1"), TypeError, "id"),
    (lambda d: d.add_edge(1, 2, 3), TypeError, "label"),
    (lambda d: d.add_edge(1, 2, "x", weight="heavy"), TypeError, "weight"),
    (lambda d: d.add_edge(1, 2, "x", created_at_ms=-1), OverflowError, "created_at_ms"),
    (lambda d: d.insert_node(1, 5, [1.0]), TypeError, "content"),
    (lambda d: d.insert_node(1, "c", [1.0], fields=[("a", 1)]), TypeError, "fields"),
    (lambda d: d.insert_node(1, "c", "abc"), TypeError, "vector"),
])
def test_argument_refusals(db, call, exc, param):
    with pytest.raises(exc) as info:
        call(db)
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])


def test_argument_order_decides_error(db):
    # The id is checked before the fields' type; the vector only after the gate.
    with pytest.raises(OverflowError):
        db.insert_node(-1, "c", "not a vector", fields=3)
    with pytest.raises(TypeError) as info:
        db.insert_node(1, "c", "not a vector", fields=3)
    assert "while processing 'fields'" in info.value.__notes__


def test_query_text_forms(db):
    big = 2**64 + 5
    assert db.query("INSERT NODE#18446744073709551621 TYPE user {a: 1} VECTOR [1.0]") == (
        f'{{affected: 1, message: "Node {big} inserted.", node_id: Some({big})}}')
    assert db.query("FROM nobody") == "[]"
    # Reads count as hits, so the count is whatever the engine has recorded by now.
    assert re.fullmatch(rf"\[\{{id: {big}, tier: Hot, confidence: 0\.50, hits: \d+\}}\]",
                        db.query(doz_query="FROM user"))
    r = db.query_structured("FROM user")
    hits = r["nodes"][0]["hits"]
    assert isinstance(hits, int)
    assert r == {"kind": "read",
                 "nodes": [{"id": str(big), "tier": "Hot", "confidence": 0.5, "hits": hits}]}
    assert list(r["nodes"][0]) == ["id", "tier", "confidence", "hits"]
    assert db.query_structured("FROM nobody") == {"kind": "read", "nodes": []}
    w = db.query_structured('RELATE NODE#18446744073709551621 --"self"--> NODE#18446744073709551621')
    assert w == {"kind": "write", "affected_nodes": 1,
                 "message": f"Edge related from {big} to {big}.", "node_id": str(big)}
    assert list(w) == ["kind", "affected_nodes", "message", "node_id"]
    m = db.query_structured('INSERT MESSAGE USER "hi" TO THREAD#3')
    assert m["affected_nodes"] == 1 and m["message"].endswith("linked to Thread 3.")
    assert db.get_node(int(m["node_id"]))["fields"]["role"] == "user"


@pytest.mark.parametrize("text, exc, shown", [
    ("", zuruver_py.ValidationError, "DOZ parse error at line 1, col 1"),
    ("FROM users\nWHERE @", zuruver_py.ValidationError, "DOZ parse error at line 2"),
    ("  (SELECT * FROM users)", zuruver_py.ValidationError, "LISP query execution"),
    ("UPDATE NODE#9 SET a = 1", zuruver_py.NotFoundError, "node not found: 9"),
])
def test_query_errors(db, text, exc, shown):
    for method in (db.query, db.query_structured):
        with pytest.raises(exc, match=re.escape(shown)):
            method(text)


def test_query_argument_refused_before_gate(db):
    with pytest.raises(TypeError):
        db.query(5)
    with pytest.raises(TypeError):
        db.query_structured()


def test_read_only_refuses_node_writes(tmp_path):
    path = str(tmp_path / "ro")
    Client(path).close()
    ro = Client(path, read_only=True)
    try:
        with pytest.raises(zuruver_py.ValidationError):
            ro.insert_node(1, "c", [1.0])
        with pytest.raises(zuruver_py.ValidationError):
            ro.add_edge(1, 2, "x")
        with pytest.raises(zuruver_py.ValidationError):
            ro.delete_node(1)
        assert ro.query("SELECT * FROM users") == "[]"
        assert ro.get_node(1) is None
    finally:
        ro.close()


def test_closed_client(db):
    db.close()
    for call in (lambda: db.get_node(1), lambda: db.query("FROM x"),
                 lambda: db.query_structured("FROM x"), lambda: db.add_edge(1, 2, "x")):
        with pytest.raises(RuntimeError, match="database is closing"):
            call()


def test_views_forward(db):
    db.graph.insert_node(3, "c", [1.0])
    assert db.graph.get_node(3)["id"] == 3
    assert db.system.query("FROM nothing") == "[]"
    assert db.system.query_structured("FROM nothing")["kind"] == "read"


def test_threads_adding_edges_keep_all(db):
    db.insert_node(1, "hub", [1.0])
    for t in range(4):
        db.insert_node(100 + t, "leaf", [1.0])

    def work(t):
        for i in range(30):
            db.add_edge(1, 100 + t, "l") if i % 2 else db.add_edge(100 + t, 1, "l")

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(db.get_node(1)["edges"]) == 120
