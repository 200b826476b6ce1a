"""The package's modules stay in layers: no cycle among their imports, no import inside a
function (but a lazy one of an optional dependency), no private name taken from another
module of the package."""

from __future__ import annotations

import ast
import graphlib
from pathlib import Path

import pytest
from direct import PACKAGE_ROOT

# Imported where they are used, so that the package loads without them.
OPTIONAL = {"dask", "distributed", "matplotlib", "scipy", "tqdm", "zarr"}


def _private(name: str) -> bool:
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def _imports(tree: ast.Module, modules: set[str]) -> list[tuple[ast.AST, str, list[str], bool]]:
    """(node, the package module imported, the names taken from it, whether inside a function)
    of every import of a package module; an absolute import of another package as its top name."""
    found = []

    def visit(node: ast.AST, in_function: bool) -> None:
        for child in ast.iter_child_nodes(node):
            inner = in_function or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda))
            if isinstance(child, ast.ImportFrom) and child.level == 1:  # from . import x, from .x import y
                if child.module is None:
                    for alias in child.names:
                        module = alias.name if alias.name in modules else "__init__"
                        found.append((child, module, [] if module == alias.name else [alias.name], inner))
                else:
                    found.append((child, child.module, [alias.name for alias in child.names], inner))
            elif isinstance(child, ast.ImportFrom):
                found.append((child, "", [(child.module or "").split(".")[0]], inner))
            elif isinstance(child, ast.Import):
                found.extend((child, "", [alias.name.split(".")[0]], inner) for alias in child.names)
            visit(child, inner)

    visit(tree, False)
    return found


def findings(package: Path) -> list[str]:
    """What breaks the layers of the package in the folder `package`, one line each."""
    sources = {path.stem: path for path in sorted(package.glob("*.py")) if path.stem != "__main__"}
    modules = set(sources)
    graph: dict[str, set[str]] = {}
    problems = []
    for name, path in sources.items():
        tree = ast.parse(path.read_text(), str(path))
        graph[name] = set()
        bound = {}  # local name -> package module, for module._private
        for node, module, names, in_function in _imports(tree, modules):
            where = f"{path.name}:{node.lineno}"
            if module:
                graph[name].add(module)
                for alias in node.names:
                    if alias.name in modules and not names:
                        bound[alias.asname or alias.name] = alias.name
                problems += [f"{where}: {name} takes the private name {taken} from {module}"
                             for taken in names if _private(taken)]
            if in_function and not (not module and names[0] in OPTIONAL):
                problems.append(f"{where}: {name} imports {module or names[0]} inside a function")
        for node in ast.walk(tree):
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in bound \
                    and _private(node.attr):
                problems.append(f"{path.name}:{node.lineno}: {name} uses the private name {node.attr} of "
                                f"{bound[node.value.id]}")
    try:
        tuple(graphlib.TopologicalSorter(graph).static_order())
    except graphlib.CycleError as error:
        problems.append("a cycle of imports: " + " -> ".join(error.args[1]))
    return problems


def test_the_package_is_in_layers():
    assert findings(PACKAGE_ROOT / "orvanel") == []


@pytest.mark.parametrize("files, expected", [
    ({"a.py": "from .b import x\n", "b.py": "from . import a\nx = 1\n"}, "a cycle of imports: "),
    ({"a.py": "def f():\n    from .b import x\n    return x\n", "b.py": "x = 1\n"},
     "a.py:2: a imports b inside a function"),
    ({"a.py": "def f():\n    import json\n    return json\n"}, "a.py:2: a imports json inside a function"),
    ({"a.py": "from .b import _hidden\n", "b.py": "_hidden = 1\n"}, "a.py:1: a takes the private name _hidden from b"),
    ({"a.py": "from . import b\ny = b._hidden\n", "b.py": "_hidden = 1\n"},
     "a.py:2: a uses the private name _hidden of b"),
], ids=["cycle", "package import in a function", "other import in a function", "private name",
        "private attribute"])
def test_a_break_of_the_layers_is_found(tmp_path, files, expected):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    assert [problem for problem in findings(tmp_path) if problem.startswith(expected)], findings(tmp_path)


def test_a_lazy_import_of_an_optional_dependency_is_allowed(tmp_path):
    (tmp_path / "plot.py").write_text("def draw():\n    from matplotlib.figure import Figure\n    return Figure\n")
    assert findings(tmp_path) == []
