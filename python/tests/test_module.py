import os
import subprocess
import sys

import zuruver_py

EXCEPTIONS = [
    "Error", "NotFoundError", "ValidationError", "CorruptError", "StorageError",
    "ConflictError", "UnsupportedError", "ResourceLimitError", "BusyError",
    "NoVectorError", "TimeoutError",
]


def test_exception_hierarchy():
    assert issubclass(zuruver_py.Error, RuntimeError)
    for name in EXCEPTIONS[1:]:
        cls = getattr(zuruver_py, name)
        assert issubclass(cls, zuruver_py.Error), name
        assert cls.__module__ == "zuruver_py"
        assert cls.__name__ == name
    assert issubclass(zuruver_py.NotFoundError, RuntimeError)
    import builtins
    assert not issubclass(zuruver_py.TimeoutError, builtins.TimeoutError)


def test_exception_attributes_follow_module_order():
    names = [n for n in vars(zuruver_py) if n in EXCEPTIONS]
    assert names == EXCEPTIONS


def test_views_and_iterators_are_not_module_attributes():
    for name in ["MemoryClient", "GraphClient", "SystemClient", "WikiClient", "ListResultIter"]:
        assert not hasattr(zuruver_py, name)


def _child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(zuruver_py.__file__))
    return env


def _version_in_child(value):
    env = _child_env()
    if value is None:
        env.pop("ZURUVER_REPORTED_VERSION", None)
    else:
        env["ZURUVER_REPORTED_VERSION"] = value
    out = subprocess.run([sys.executable, "-c", "import zuruver_py; print(repr(zuruver_py.__version__))"],
                         env=env, capture_output=True, text=True, check=True)
    return eval(out.stdout.strip())


def test_reported_version():
    assert _version_in_child(None) == "0.8.0"
    assert _version_in_child("  1.2.3-test  ") == "1.2.3-test"
    assert _version_in_child("   ") == "0.8.0"


def test_import_touches_no_file(tmp_path):
    subprocess.run([sys.executable, "-c", "import zuruver_py"], cwd=tmp_path, check=True,
                   env=_child_env())
    assert list(tmp_path.iterdir()) == []
