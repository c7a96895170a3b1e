import pickle

import pytest

from zuruver_py import Vector, VectorIter


def test_length_and_indexing():
    v = Vector([1, 2, 3])
    assert len(v) == 3
    assert v[0] == 1.0 and v[-1] == 3.0
    for bad in (3, -4):
        with pytest.raises(IndexError, match="vector index out of range"):
            v[bad]


@pytest.mark.parametrize("idx, exc", [(1.0, TypeError), (slice(0, 1), TypeError), (2**64, OverflowError)])
def test_index_refusals_name_the_parameter(idx, exc):
    with pytest.raises(exc) as info:
        Vector([1.0])[idx]
    assert "while processing 'idx'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("data", ["abc", 5, None, [1.0, "x"]])
def test_construction_refusals_name_data(data):
    with pytest.raises((TypeError, ValueError)) as info:
        Vector(data)
    assert "while processing 'data'" in getattr(info.value, "__notes__", [])


def test_narrowing_to_float32():
    assert Vector([0.1])[0] == pytest.approx(0.1, rel=1e-7)
    assert Vector([0.1])[0] != 0.1  # narrowed, then widened exactly


@pytest.mark.parametrize("data, text", [
    ([1.0, 2.5], "Vector([1.0, 2.5])"),
    ([1, 2, 3, 4, 5, 6], "Vector([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])"),
    ([], "Vector([])"),
    ([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7], "Vector([0.1000, ..., 0.7000], dim=7)"),
    ([0.1], "Vector([0.1])"),
])
def test_repr(data, text):
    assert repr(Vector(data)) == text


def test_iteration_uses_a_copy():
    v = Vector([1.0, 2.0])
    it = iter(v)
    assert type(it) is VectorIter
    v.__setstate__([9.0, 9.0, 9.0])
    assert [next(it), next(it)] == [1.0, 2.0]
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(TypeError):
        iter(it)
    with pytest.raises(TypeError):
        VectorIter()


def test_state_round_trip_and_pickle():
    a = Vector([1.5, -2.0, 3.25])
    b = Vector([0.0])
    b.__setstate__(a.__getstate__())
    assert list(b) == list(a)
    assert len(b) == 3
    c = pickle.loads(pickle.dumps(a))
    assert type(c) is Vector and list(c) == list(a)
    with pytest.raises(TypeError):
        b.__setstate__("nope")
    assert list(b) == list(a)  # a refused state keeps the old contents


def test_array_interface_copies():
    v = Vector([1.0, 2.0])
    ai = v.__array_interface__
    assert list(ai) == ["shape", "typestr", "data", "version"]
    assert ai["shape"] == (2,) and ai["typestr"] == "<f4" and ai["version"] == 3
    assert len(ai["data"]) == 8
    empty = Vector([]).__array_interface__
    assert empty["shape"] == (0,) and empty["data"] == b""


def test_numpy_interop():
    np = pytest.importorskip("numpy")
    v = Vector(np.arange(4, dtype=np.float64))
    arr = np.asarray(v)
    assert arr.dtype == np.float32 and arr.tolist() == [0.0, 1.0, 2.0, 3.0]
    v.__setstate__([7.0])
    del v
    assert arr.tolist() == [0.0, 1.0, 2.0, 3.0]
    assert list(Vector(np.array([1.5, 2.5], dtype=np.float32))) == [1.5, 2.5]
