# The type stubs beside the module describe it: the same public names, and the same parameter
# names and defaults wherever the module publishes a signature. Every public class, method,
# property and exception carries a docstring.
import ast
import os

import pytest

import zuruver_py

VIEWS = {"memory": "MemoryClient", "graph": "GraphClient", "system": "SystemClient",
         "wiki": "WikiClient"}


def load_stub():
    """The stub's public names, its classes' members (inherited from the stub's private bases
    too) and its functions."""
    here = os.path.dirname(zuruver_py.__file__)
    assert os.path.exists(os.path.join(here, "py.typed"))
    with open(os.path.join(here, "zuruver_py.pyi")) as f:
        tree = ast.parse(f.read())
    names, classes, functions = set(), {}, {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {}
            for base in node.bases:
                members.update(classes.get(getattr(base, "id", None), {}))
            members.update({n.name: n for n in node.body if isinstance(n, ast.FunctionDef)})
            classes[node.name] = members
            if not node.name.startswith("_"):
                names.add(node.name)
        elif isinstance(node, ast.FunctionDef):
            names.add(node.name)
            functions[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names, classes, functions


STUB_NAMES, STUB_CLASSES, STUB_FUNCTIONS = load_stub()


def runtime_params(obj):
    """[(name, default or None-marker)] from the published text signature, or None."""
    text = getattr(obj, "__text_signature__", None)
    if not text or "*args" in text:
        return None
    fn = ast.parse(f"def f{text.replace('$', '')}: pass").body[0]
    return params(fn)


def params(fn):
    args = [a.arg for a in fn.args.posonlyargs + fn.args.args]
    defaults = [ast.literal_eval(d) for d in fn.args.defaults]
    out = [(a, "<required>") for a in args[:len(args) - len(defaults)]]
    out += list(zip(args[len(args) - len(defaults):], defaults))
    return [p for p in out if p[0] not in ("self", "type")]


def public(cls):
    return {n for n in vars(cls) if not n.startswith("_")}


def test_stub_names_match_the_module():
    module_names = {n for n in vars(zuruver_py) if not n.startswith("_")} | {"__version__"}
    assert STUB_NAMES - set(VIEWS.values()) == module_names


@pytest.mark.parametrize("name", [n for n, o in vars(zuruver_py).items()
                                  if isinstance(o, type) and not issubclass(o, BaseException)])
def test_class_members_and_signatures_match(name):
    cls = getattr(zuruver_py, name)
    stub = STUB_CLASSES[name]
    assert public(cls) == {n for n in stub if not n.startswith("_")}
    for member, fn in stub.items():
        if fn.decorator_list:
            continue  # a property
        if member == "__init__":
            want = runtime_params(cls)
        elif type(vars(cls).get(member)).__name__ == "method_descriptor":
            want = runtime_params(vars(cls)[member])
        else:
            continue  # slot wrappers publish no names
        if want is not None:
            assert params(fn) == want, member


@pytest.mark.parametrize("view", sorted(VIEWS))
def test_views_match(tmp_path, view):
    c = zuruver_py.Client(str(tmp_path / "db"), backend="memory")
    try:
        t = type(getattr(c, view))
    finally:
        c.close()
    assert t.__name__ == VIEWS[view]
    stub = STUB_CLASSES[t.__name__]
    assert public(t) == set(stub)
    for name in stub:
        # A view forwards to the client's method of the same name unless it publishes its own.
        want = runtime_params(getattr(t, name)) or runtime_params(getattr(zuruver_py.Client, name))
        assert params(stub[name]) == want, name


def test_connect_signature_matches():
    assert params(STUB_FUNCTIONS["connect"]) == runtime_params(zuruver_py.connect)


def test_every_public_name_has_a_docstring(tmp_path):
    c = zuruver_py.Client(str(tmp_path / "db"), backend="memory")
    try:
        views = [type(getattr(c, v)) for v in VIEWS]
    finally:
        c.close()
    missing = []
    for name, obj in vars(zuruver_py).items():
        if name.startswith("_"):
            continue
        if not (obj.__doc__ or "").strip():
            missing.append(name)
    for cls in [o for o in vars(zuruver_py).values() if isinstance(o, type)] + views:
        for name in public(cls):
            if not (getattr(cls, name).__doc__ or "").strip():
                missing.append(f"{cls.__name__}.{name}")
    assert missing == []
