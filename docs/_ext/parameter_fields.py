"""The package's docstrings describe their arguments in plain text, a paragraph of lines
``name: what it is`` with continuation lines beneath. Read as reStructuredText, such a
paragraph runs together; this hook, run before numpydoc, turns each line that starts
with the names of the object's parameters into a ``:param name:`` field (``:ivar name:``
for the fields of a result class), its continuation lines indented beneath it, so that
they show as the entry's list of parameters (or variables)."""

import dataclasses
import inspect
import re

NAMED_LINE = re.compile(r"(\w+(?:, \w+)*): (.*)")


def _parameters(obj) -> set:
    try:
        return set(inspect.signature(obj).parameters) - {"self"}
    except (TypeError, ValueError):
        return set()


def _fields(app, what, name, obj, options, lines):
    parameters = _parameters(obj)
    field = "ivar" if what == "class" and dataclasses.is_dataclass(obj) else "param"
    in_field = False
    for i, line in enumerate(lines):
        named = NAMED_LINE.fullmatch(line)
        if named and set(named.group(1).split(", ")) <= parameters and (in_field or i == 0 or not lines[i - 1].strip()):
            lines[i] = f":{field} {named.group(1)}: {named.group(2)}"
            in_field = True
        elif not line.strip():
            in_field = False
        elif in_field:
            lines[i] = "    " + line


def setup(app):
    app.connect("autodoc-process-docstring", _fields, priority=400)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
