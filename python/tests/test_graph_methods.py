import pytest

from zuruver_py import Client


@pytest.fixture
def db(tmp_path):
    c = Client(str(tmp_path / "db"), backend="memory")
    yield c
    c.close()


def test_traversals_on_unstored_roots_run(db):
    for roots in ([1, 2], (1,), range(3)):
        assert isinstance(db.graph_bfs(roots), list)
        assert isinstance(db.graph_dfs(roots, max_depth=2, direction="Both"), list)
    assert db.graph_bfs_filtered([1], labels=None) == db.graph_bfs_filtered([1], labels=[])
    assert db.graph_is_dag([1]) is True
    assert isinstance(db.graph_page_rank([1]), dict)
    assert all(isinstance(v, tuple) for v in db.graph_degree_centrality([1]).values())
    assert db.graph.graph_topological_sort([1]) == db.graph_topological_sort([1])


@pytest.mark.parametrize("roots, exc", [
    ("abc", TypeError), ({1, 2}, TypeError), ({1: 2}, TypeError), ([-1], OverflowError),
    ([2**128], OverflowError), ([1.0], TypeError),
])
def test_root_refusals(db, roots, exc):
    with pytest.raises(exc) as info:
        db.graph_bfs(roots)
    assert "while processing 'roots'" in info.value.__notes__


def test_largest_id_is_accepted(db):
    db.graph_bfs([2**128 - 1])


def test_direction_and_window_refusals(db):
    with pytest.raises(ValueError) as info:
        db.graph_bfs([1], direction="forward")
    assert str(info.value) == "invalid direction 'forward': expected 'Forward', 'Reverse', or 'Both'"
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        db.graph_bfs_filtered([1], time_range=(1, 2, 3))
    with pytest.raises(TypeError):
        db.graph_bfs_filtered([1], time_range=[1, 2])
    db.graph_bfs_filtered([1], time_range=(5, 1))
    with pytest.raises(OverflowError):
        db.graph_bfs_filtered([1], labels=[2**32])


def test_graph_calls_after_close(tmp_path):
    c = Client(str(tmp_path / "db"), backend="memory")
    c.close()
    with pytest.raises(RuntimeError, match="database is closing"):
        c.graph.graph_bfs([1])
