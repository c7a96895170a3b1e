import numpy as np
import pytest

import zuruver_py
from zuruver_py import Client


@pytest.fixture
def db(tmp_path):
    c = Client(str(tmp_path / "db"), backend="memory")
    yield c
    c.close()


def test_put_batch_defaults_and_order(db):
    assert db.put_batch([]) == []
    recs = db.put_batch([{"key": "a"}, {"key": "b", "namespace": None, "payload": None},
                         {"key": "c", "namespace": "ns", "payload": "p", "metadata": {"x": 1},
                          "vector": [1.0, 0.0], "confidence": 0.3}])
    assert [r.key for r in recs] == ["a", "b", "c"]
    assert recs[0].namespace == "default" and recs[0].payload == ""
    assert recs[1].namespace == "default"
    assert recs[2].metadata == {"x": 1} and recs[2].confidence == 1.0


@pytest.mark.parametrize("records, exc, text", [
    ([{"payload": "x"}], ValueError, "put_batch: record is missing required key 'key'"),
    (["x"], TypeError, "put_batch: each record must be a dict"),
    ([{"key": "a", "metadata": "m"}], TypeError, "put_batch: record 'metadata' must be a dict"),
    ([{"key": "a", "sparse_vector": [1]}], TypeError,
     "put_batch: record 'sparse_vector' must be a dict"),
    ([{"key": None}], TypeError, ""),
])
def test_put_batch_refusals_write_nothing(db, records, exc, text):
    with pytest.raises(exc) as info:
        db.put_batch([{"key": "first"}] + records)
    assert str(info.value).startswith(text)
    assert db.memory.get("default", "first") is None


def test_put_batch_refuses_a_str(db):
    with pytest.raises(TypeError):
        db.put_batch("abc")


def test_put_batch_raw_forms(db):
    m = np.arange(6, dtype=np.float32).reshape(3, 2) + 1
    recs = db.put_batch_raw(m, ["a", "b", "c"], metadatas=[None, {"t": "x"}, None],
                            namespaces=["n1", "n1", "n2"], ttls=[None, None, 10**9])
    assert [r.namespace for r in recs] == ["n1", "n1", "n2"]
    assert recs[1].metadata == {"t": "x"} and recs[0].metadata == {}
    assert recs[2].expires_at_ms is not None
    assert list(db.memory.get("n1", "b").vector) == [3.0, 4.0]
    t = (np.arange(6, dtype=np.float32).reshape(2, 3) + 1).T  # not C-contiguous
    db.put_batch_raw(t, ["x", "y", "z"])
    assert list(db.memory.get("default", "y").vector) == [2.0, 5.0]
    d = np.array([[0.1, 0.2]], dtype=np.float64)
    db.put_batch_raw(d, ["f64"])
    assert db.memory.get("default", "f64").vector.tolist() == pytest.approx(
        [np.float32(0.1), np.float32(0.2)])


@pytest.mark.parametrize("vectors, keys, exc, text", [
    (np.zeros(3, dtype=np.float32), ["a", "b", "c"], ValueError,
     "vectors must be a 2D array (shape [N, D])"),
    ([[1.0, 2.0]], ["a"], TypeError, "Expected a 2D NumPy array (buffer protocol)"),
    (np.zeros((3, 2), dtype=np.float32), ["a", "b"], ValueError,
     "vectors.shape[0] (3) must equal keys.len() (2)"),
    (np.zeros((1, 2), dtype=np.int32), ["a"], TypeError, "Expected a 2D NumPy array"),
])
def test_put_batch_raw_shape_errors(db, vectors, keys, exc, text):
    with pytest.raises(exc) as info:
        db.put_batch_raw(vectors, keys)
    assert str(info.value).startswith(text)


def test_put_batch_raw_length_and_metadata_errors(db):
    m = np.zeros((2, 2), dtype=np.float32)
    with pytest.raises(ValueError, match=r"payloads.len\(\) \(1\) must equal keys.len\(\) \(2\)"):
        db.put_batch_raw(m, ["a", "b"], payloads=["x"])
    with pytest.raises(TypeError):
        db.put_batch_raw(m, ["a", "b"], metadatas=[None, "m"])
    assert db.count("default") == 0


def test_supersede_and_purge(db):
    db.put("ns", "old", "v1")
    db.put("ns", "new", "v2")
    assert db.supersede("ns", "old", "new") is None
    assert db.memory.get("ns", "old").superseded_by == "new"
    with pytest.raises(zuruver_py.ValidationError):
        db.supersede("ns", "new", "new")
    with pytest.raises(zuruver_py.NotFoundError):
        db.supersede("ns", "missing", "new")
    assert db.purge_expired() == 0
    with pytest.raises(TypeError):
        db.purge_expired(1)
