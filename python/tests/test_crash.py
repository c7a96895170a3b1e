"""The module killed with SIGKILL at random moments: what flush() made durable survives, and the
writes acknowledged after it are lost, if at all, only as a whole suffix, never as a hole.
Runs with group commit off (a sync per write) and on (ZURUVER_FLUSH_THRESHOLD). More rounds
through ZURUVER_PY_CRASH_ROUNDS; the seed is printed and can be set with ZURUVER_PY_CRASH_SEED."""
import os
import random
import signal
import subprocess
import sys
import textwrap

import pytest

import zuruver_py

NS = "ns"
KEYS = 20

# Step i of the child's script, the same on both sides: ("put", key, payload),
# ("batch", [(key, payload), ...]), ("delete", key) or ("flush",).
def step(i):
    if i % 10 == 9:
        return ("flush",)
    if i % 7 == 3:
        return ("delete", f"k{(i * 5) % KEYS}")
    if i % 5 == 1:
        return ("batch", [(f"k{(i + j * 7) % KEYS}", f"b{i}.{j}") for j in range(3)])
    return ("put", f"k{(i * 3) % KEYS}", f"v{i}")


def apply(model, s):
    if s[0] == "put":
        model[s[1]] = s[2]
    elif s[0] == "batch":
        for k, p in s[1]:
            model[k] = p
    elif s[0] == "delete":
        model.pop(s[1], None)


CHILD = textwrap.dedent("""
    import sys, zuruver_py
    sys.path.insert(0, {tests!r})
    from test_crash import step, NS
    first = int(sys.argv[2])
    db = zuruver_py.connect(sys.argv[1])
    def vec(p):
        h = sum(map(ord, p))
        return [1.0 + h % 7, 2.0 + h % 3, 0.5, 1.0]
    i = first
    while True:
        s = step(i)
        if s[0] == "put":
            db.put(NS, s[1], s[2], vector=vec(s[2]))
        elif s[0] == "batch":
            db.put_batch([{{"namespace": NS, "key": k, "payload": p, "vector": vec(p)}}
                          for k, p in s[1]])
        elif s[0] == "delete":
            db.memory.delete(NS, s[1])
        else:
            db.flush()
        print(i, flush=True)
        i += 1
""")


def read_state(folder):
    """The records after a reopen, checking that the derived indexes the open settled agree with
    them: the namespace count and the text index (deep audit against every record)."""
    with zuruver_py.connect(folder) as db:
        state = {}
        for k in range(KEYS):
            rec = db.memory.get(NS, f"k{k}")
            if rec is not None:
                state[f"k{k}"] = rec.payload
        assert db.count(NS) == len(state)
        audit = db.audit_text_index(deep=True)
        assert audit["passed"], audit
        return state


def kill_after(folder, first, steps, env):
    """Runs the child from step `first`, kills it once it has acknowledged `steps` steps (or
    died), and returns the next step it had not acknowledged."""
    code = CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)))
    child = subprocess.Popen([sys.executable, "-c", code, folder, str(first)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    acked = first
    for line in child.stdout:
        acked = int(line) + 1
        if acked - first >= steps:
            break
    child.send_signal(signal.SIGKILL)
    # Read the rest through the same buffered file: lines it already holds count too
    # (communicate() would read past them, straight from the pipe).
    with child.stdout, child.stderr:
        rest = child.stdout.read()
        err = child.stderr.read()
    child.wait()
    for line in rest.split():
        acked = int(line) + 1
    assert child.returncode == -signal.SIGKILL, err
    return acked


@pytest.mark.parametrize("threshold", [None, "8"])
def test_flushed_records_survive_an_unsynced_update(tmp_path, threshold):
    env = dict(os.environ)
    env.pop("ZURUVER_FLUSH_THRESHOLD", None)
    if threshold:
        env["ZURUVER_FLUSH_THRESHOLD"] = threshold
    folder = str(tmp_path / "db")
    code = textwrap.dedent(f"""
        import os, signal, zuruver_py
        db = zuruver_py.connect({folder!r})
        db.put_batch([{{"namespace": "ns", "key": f"k{{i}}", "payload": f"old {{i}}"}}
                      for i in range(6)])
        db.flush()
        db.put("ns", "k3", "update")
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.returncode == -signal.SIGKILL, r.stderr
    with zuruver_py.connect(folder) as db:
        for i in range(6):
            rec = db.memory.get("ns", f"k{i}")
            assert rec is not None, f"k{i} lost"
            if i != 3:
                assert rec.payload == f"old {i}"
        assert db.memory.get("ns", "k3").payload in ("old 3", "update")


@pytest.mark.parametrize("threshold", [None, "8"])
def test_kills_lose_only_an_unflushed_suffix(tmp_path, threshold):
    rounds = int(os.environ.get("ZURUVER_PY_CRASH_ROUNDS", "4"))
    seed = int(os.environ.get("ZURUVER_PY_CRASH_SEED", random.randrange(1 << 32)))
    print(f"seed {seed}")
    rnd = random.Random(seed)
    env = dict(os.environ)
    env.pop("ZURUVER_FLUSH_THRESHOLD", None)
    if threshold:
        env["ZURUVER_FLUSH_THRESHOLD"] = threshold
    folder = str(tmp_path / "db")
    model = {}
    nxt = 0
    lost = 0
    for rnd_no in range(rounds):
        acked = kill_after(folder, nxt, rnd.randrange(5, 60), env)
        flushed = nxt
        for i in range(nxt, acked):
            if step(i)[0] == "flush":
                flushed = i + 1
        # The state must be the model after some step j with flushed <= j <= acked + 1
        # (the step in flight when the kill landed may have been applied).
        state = read_state(folder)
        candidates = {}
        m = dict(model)
        for i in range(nxt, acked + 1):
            if i >= flushed:
                candidates[i] = dict(m)
            apply(m, step(i))
        candidates[acked + 1] = m
        match = [j for j, c in candidates.items() if c == state]
        assert match, (f"seed {seed} round {rnd_no}: state after reopen is no prefix of the "
                       f"steps {nxt}..{acked} (flushed up to {flushed}): {state}")
        j = max(match)
        lost += max(0, acked - j)
        model = dict(model)
        for i in range(nxt, j):
            apply(model, step(i))
        nxt = j
    print(f"rounds {rounds}, acknowledged steps lost after a flush: 0, unflushed steps lost: {lost}")
