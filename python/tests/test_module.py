import os
import shutil
import subprocess
import sys

import pytest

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


def test_classes_and_connect_are_module_attributes_in_order():
    names = [n for n in vars(zuruver_py) if not n.startswith("__")]
    assert names[:7] == ["Client", "Vector", "VectorIter", "SearchHit", "Record", "ListResult",
                         "connect"]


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


# Errors of several layers (the query executor, the memory layer, the key-value store below a
# damaged folder, a clamped argument): each reaches the caller as its exception, and the module
# writes nothing of its own on standard error.
QUIET_ERRORS = r'''
import os, sys, zuruver_py
path = sys.argv[1]
raised = []
def expect(exc, fn):
    try:
        fn()
    except exc:
        raised.append(exc.__name__)
    else:
        raise SystemExit("no %s" % exc.__name__)
c = zuruver_py.Client(path)
c.put("ns", "k", "apple pie", vector=[1.0, 0.0])
expect(zuruver_py.ValidationError, lambda: c.query("FROM users\nWHERE @"))
expect(zuruver_py.NotFoundError, lambda: c.query("UPDATE NODE#9 SET a = 1"))
expect(zuruver_py.ValidationError, lambda: c.put("", "k", "p"))
expect(zuruver_py.Error, lambda: c.bulk_import_bytes(b"TDBJSON\n\x02" + bytes(8)))
c.search("ns", [1.0, 0.0], top_k=20000)
c.close()
ro = zuruver_py.Client(path, read_only=True)
expect(zuruver_py.Error, lambda: ro.put("ns", "k2", "p"))
ro.close()
for root, _, files in os.walk(path):
    for f in files:
        p = os.path.join(root, f)
        if os.path.getsize(p) > 0:
            with open(p, "r+b") as fh:
                fh.write(b"\xff" * min(64, os.path.getsize(p)))
expect(zuruver_py.Error, lambda: zuruver_py.Client(path))
print(" ".join(raised))
'''


def test_errors_write_nothing_on_stderr(tmp_path):
    out = subprocess.run([sys.executable, "-c", QUIET_ERRORS, str(tmp_path / "db")],
                         env=_child_env(), capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.split() == ["ValidationError", "NotFoundError", "ValidationError", "Error",
                                  "Error", "Error"]
    assert out.stderr == ""


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", zuruver_py.__file__], capture_output=True,
                         text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_zuruver_py"]
