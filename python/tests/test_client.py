import threading

import pytest

import zuruver_py
from zuruver_py import Client, connect


@pytest.fixture
def client(tmp_path):
    c = Client(str(tmp_path / "db"), backend="memory")
    yield c
    c.close()


def test_open_repr_capabilities(client):
    assert repr(client) == ("Client(profile=PERFORMANCE, read_only=false, vector_search=true, "
                            "persistence=true)")
    caps = client.capabilities()
    assert list(caps) == ["profile", "read_only", "persistence", "vector_search", "doz_queries"]
    assert caps == {"profile": "PERFORMANCE", "read_only": False, "persistence": True,
                    "vector_search": True, "doz_queries": True}


def test_operational_metrics_keys(client):
    m = client.operational_metrics()
    assert len(m) == 37
    assert list(m)[:3] == ["startup_ms", "wal_replay_ms", "wal_records_replayed"]
    assert [k for k in m if k.startswith("jemalloc_")] == [
        "jemalloc_allocated_bytes", "jemalloc_active_bytes", "jemalloc_metadata_bytes",
        "jemalloc_resident_bytes", "jemalloc_mapped_bytes", "jemalloc_retained_bytes"]
    assert all(m[k] is None for k in m if k.startswith("jemalloc_"))
    assert m["process_rss_bytes"] > 0


def test_close_twice_and_calls_after_close(tmp_path):
    c = Client(str(tmp_path / "db"), backend="memory")
    assert c.close() is None
    assert c.close() is None
    with pytest.raises(RuntimeError, match="database is closing") as info:
        c.operational_metrics()
    assert type(info.value) is RuntimeError
    assert "read_only=false" in repr(c)
    assert c.capabilities()["read_only"] is False


def test_context_manager_closes_and_propagates(tmp_path):
    with pytest.raises(KeyError):
        with Client(str(tmp_path / "db"), backend="memory") as c:
            assert isinstance(c, Client)
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match="database is closing"):
        c.operational_metrics()


def test_two_concurrent_closes_both_return(tmp_path):
    c = Client(str(tmp_path / "db"), backend="memory")
    threads = [threading.Thread(target=c.close) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
        assert not t.is_alive()


def test_read_only_open(tmp_path):
    path = str(tmp_path / "db")
    Client(path, backend="memory").close()
    ro = Client(path, read_only=True, backend="memory")
    assert ro.capabilities()["read_only"] is True
    assert "read_only=true" in repr(ro)
    ro.close()


@pytest.mark.parametrize("backend", ["Memory", "in-memory", "kelpo"])
def test_unknown_backend(tmp_path, backend):
    with pytest.raises(ValueError) as info:
        Client(str(tmp_path / "db"), backend=backend)
    assert str(info.value) == (f'Unknown backend "{backend}" \u2014 known values: rocksdb, memory '
                               "(or None for the default, kelpo)")


def test_rocksdb_is_refused_by_the_engine(tmp_path):
    with pytest.raises(zuruver_py.ValidationError) as info:
        Client(str(tmp_path / "db"), backend="rocksdb")
    assert info.value.code == "ZURUVER_VALIDATION_ERROR"
    assert "RocksDB backend requires the 'rocksdb' feature" in str(info.value)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: Client(), TypeError, "Client.__new__() missing 1 required positional argument: 'db_path'"),
    (lambda: Client("a", None, False, None, 5), TypeError,
     "Client.__new__() takes from 1 to 4 positional arguments but 5 were given"),
    (lambda: Client("a", nope=1), TypeError, "Client.__new__() got an unexpected keyword argument 'nope'"),
    (lambda: Client("a", db_path="b"), TypeError, "Client.__new__() got multiple values for argument 'db_path'"),
    (lambda: connect(), TypeError, "connect() missing 1 required positional argument: 'path'"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("kwargs, exc, param", [
    ({"db_path": 5}, TypeError, "db_path"),
    ({"db_path": "x", "memory_limit_bytes": -1}, OverflowError, "memory_limit_bytes"),
    ({"db_path": "x", "memory_limit_bytes": 1.0}, TypeError, "memory_limit_bytes"),
    ({"db_path": "x", "read_only": 1}, TypeError, "read_only"),
    ({"db_path": "x", "read_only": None}, TypeError, "read_only"),
])
def test_argument_extraction_notes(kwargs, exc, param):
    with pytest.raises(exc) as info:
        Client(**kwargs)
    assert f"while processing '{param}'" in info.value.__notes__


def test_path_object_is_refused(tmp_path):
    with pytest.raises(TypeError):
        Client(tmp_path / "db", backend="memory")


def test_connect_empty_path_and_in_memory_backend_touch_no_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    c = connect("", backend="memory")
    assert c.operational_metrics()["hnsw_nodes_count"] == 0
    c.close()
    assert list(tmp_path.iterdir()) == []
