import os
import subprocess
import sys

import zuruver_py

HERE = os.path.dirname(os.path.abspath(__file__))


def test_quickstart_runs(tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(zuruver_py.__file__))
    script = os.path.join(HERE, "..", "..", "examples", "quickstart.py")
    out = subprocess.run([sys.executable, script, str(tmp_path / "db")], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "after reopen: a recipe for garlic pasta with basil | records: 301" in out.stdout
    assert "topics ['cooking']" in out.stdout
    assert "DOZ FROM person: ['1', '2', '3', '4']" in out.stdout
    assert "graph after reopen: [1, 2, 3, 4]" in out.stdout
