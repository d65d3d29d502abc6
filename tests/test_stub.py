"""The reference stub vanto_hairkit_native.pyi names exactly the module's public names, and every
callable in it has the module's parameter names, order and defaults."""
import ast
import inspect
import os

import pytest

import vanto_hairkit_native as vh

STUB = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "vanto_hairkit_native.pyi")


def _stub():
    with open(STUB) as f:
        return ast.parse(f.read())


def _params(fn, method):
    a = fn.args
    names = [p.arg for p in a.posonlyargs + a.args]
    defaults = [None] * (len(names) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    pairs = list(zip(names, defaults))
    if method and not any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in fn.decorator_list):
        assert pairs and pairs[0][0] in ("self", "cls"), fn.name
        pairs = pairs[1:]
    return pairs


def _module_params(obj):
    return [(p.name, None if p.default is inspect.Parameter.empty else p.default)
            for p in inspect.signature(obj).parameters.values()]


def _stub_entries():
    """(display name -> parameter list) of every function, constructor and method of the stub;
    class names with their property and attribute names."""
    calls, members = {}, {}
    for node in _stub().body:
        if isinstance(node, ast.FunctionDef):
            calls[node.name] = _params(node, False)
        elif isinstance(node, ast.ClassDef):
            members[node.name] = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    decorators = {ast.unparse(d) for d in item.decorator_list}
                    if "property" in decorators or any(d.endswith(".setter") for d in decorators):
                        members[node.name].add(item.name)
                    else:
                        calls[f"{node.name}.{item.name}"] = _params(item, True)
                elif isinstance(item, ast.AnnAssign):
                    members[node.name].add(item.target.id)
        elif isinstance(node, ast.AnnAssign):
            members[node.target.id] = None
    return calls, members


def test_stub_names_match_the_module():
    calls, members = _stub_entries()
    public = {n for n in dir(vh) if not n.startswith("_")}
    stub_top = {n for n in calls if "." not in n} | set(members)
    assert stub_top == public
    stub_all = next(ast.literal_eval(node.value) for node in _stub().body if isinstance(node, ast.Assign)
                    and [ast.unparse(t) for t in node.targets] == ["__all__"])
    assert sorted(stub_all) == sorted(vh.__all__) == sorted(public)
    for n in public:
        obj = getattr(vh, n)
        if not isinstance(obj, type) or issubclass(obj, BaseException):
            continue
        own = {m for m, v in vars(obj).items() if not m.startswith("_") or m in ("__iter__", "__next__")}
        in_stub = {k.split(".", 1)[1] for k in calls if k.startswith(n + ".") and k != f"{n}.__new__"} | members[n]
        assert in_stub == own, n


def test_stub_signatures_match_the_module():
    calls, _ = _stub_entries()
    for name, params in calls.items():
        if "." in name:
            cls, member = name.split(".")
            obj = getattr(vh, cls) if member == "__new__" else getattr(getattr(vh, cls), member)
        else:
            obj = getattr(vh, name)
        if name.endswith(("__iter__", "__next__")):
            continue
        module = _module_params(obj)
        if "." in name and member != "__new__" and module and module[0][0] == "self":
            module = module[1:]
        assert params == module, name


def _documented_nodes():
    """(display name, node) of every class, function, method and property getter of the stub;
    property setters are documented by their getter."""
    for node in _stub().body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, node
        elif isinstance(node, ast.ClassDef):
            yield node.name, node
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    if any(ast.unparse(d).endswith(".setter") for d in item.decorator_list):
                        continue
                    yield f"{node.name}.{item.name}", item


def test_stub_documents_every_entry():
    missing = [name for name, node in _documented_nodes() if not (ast.get_docstring(node) or "").strip()]
    assert missing == []


def test_stub_types_every_parameter_and_result():
    untyped = []
    for name, node in _documented_nodes():
        if not isinstance(node, ast.FunctionDef):
            continue
        a = node.args
        params = a.posonlyargs + a.args + a.kwonlyargs
        if params and params[0].arg in ("self", "cls"):
            params = params[1:]
        untyped += [f"{name}({p.arg})" for p in params if p.annotation is None]
        if node.returns is None:
            untyped.append(f"{name} -> ?")
    assert untyped == []


def test_stub_marks_the_classes_that_cannot_be_subclassed_final():
    basetype = 1 << 10  # Py_TPFLAGS_BASETYPE
    marked = {node.name: any(ast.unparse(d) == "final" for d in node.decorator_list)
              for node in _stub().body if isinstance(node, ast.ClassDef)}
    assert marked == {n: not getattr(vh, n).__flags__ & basetype for n in marked}
