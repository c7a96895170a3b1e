# A writer process killed with SIGKILL: an update of a flushed record that was acknowledged but
# perhaps not yet synced leaves the old or the new version, never neither.
import os
import signal
import subprocess
import sys

import pytest

from zuruver_py import Client

WRITER = r"""
import sys
from zuruver_py import Client
c = Client(sys.argv[1])
c.put_batch([{"key": f"k{i}", "namespace": "ns", "payload": f"v{i}"} for i in range(6)])
c.flush()
c.put("ns", "k3", "update")
print("ready", flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("threshold", [None, "8"])
def test_killed_after_update_of_flushed_record(tmp_path, threshold):
    env = {k: v for k, v in os.environ.items() if k != "ZURUVER_FLUSH_THRESHOLD"}
    if threshold is not None:
        env["ZURUVER_FLUSH_THRESHOLD"] = threshold
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    path = str(tmp_path / "db")
    child = subprocess.Popen([sys.executable, "-c", WRITER, path], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline().strip() == b"ready"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdin.close()
        child.stdout.close()
    assert child.returncode == -signal.SIGKILL

    c = Client(path)
    try:
        rec = c.memory.get("ns", "k3")
        assert rec is not None, "both versions of k3 were lost"
        assert rec.payload in ("v3", "update")
        for i in (0, 1, 2, 4, 5):
            assert c.memory.get("ns", f"k{i}").payload == f"v{i}"
    finally:
        c.close()
