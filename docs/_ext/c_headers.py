"""The ``c-header`` directive: a public C header rendered from its own comments.

The headers are written to be read: a comment on top about the whole file, banner
comments (``/* ----- name */``) that open its parts, and a comment above each
declaration. The directive turns them into a page: the banners become sections, each
comment its prose (paragraphs, lists, and the indented lines of formulas and tables kept
as they are), each declaration a block of C beneath it. Preprocessor plumbing (include
guards, export macros, ``extern "C"``) is left out.
"""

import re
from pathlib import Path

from docutils import nodes
from docutils.parsers.rst import directives
from sphinx.util.docutils import SphinxDirective

BANNER = re.compile(r"/\*\s*-{3,}\s*(.*?)\s*\*/$")
PLUMBING = re.compile(r'\s*(#\s*(if|ifdef|ifndef|elif|else|endif|include)\b|#\s*define\s+\w+_(API|H)\b'
                      r'|extern "C" \{$|\}$)')
BULLET = re.compile(r"(\s*)- ")


def _items(source: str):
    """The header as ("banner", title), ("comment", lines) and ("code", text) items."""
    lines = source.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if not stripped:
            i += 1
        elif BANNER.match(stripped):
            yield "banner", BANNER.match(stripped).group(1)
            i += 1
        elif stripped.startswith("/*"):
            end = i
            while end + 1 < len(lines) and "*/" not in lines[end]:
                end += 1
            yield "comment", lines[i:end + 1]
            i = end + 1
        else:
            # A declaration runs to a blank line or to the comment of the next one; a comment
            # inside braces (a struct's) belongs to the declaration.
            end, depth = i, line.count("{") - line.count("}")
            while end + 1 < len(lines) and lines[end + 1].strip() and (
                    depth > 0 or not lines[end + 1].strip().startswith("/*")):
                end += 1
                depth += lines[end].count("{") - lines[end].count("}")
            chunk = [text for text in lines[i:end + 1] if not PLUMBING.match(text)]
            if chunk:
                yield "code", "\n".join(chunk)
            i = end + 1


def _comment_text(lines: list) -> list:
    """A block comment's lines without its delimiters and leading asterisks."""
    text = []
    for line in lines:
        line = line.strip()
        line = re.sub(r"^/\*+ ?", "", line)
        line = re.sub(r"\*+/$", "", line)
        line = re.sub(r"^\* ?", "", line)
        text.append(line.rstrip())
    while text and not text[0].strip():
        text.pop(0)
    while text and not text[-1].strip():
        text.pop()
    return text


def _indent(line: str) -> int:
    return len(line) - len(line.lstrip())


def _prose(lines: list) -> list:
    """Paragraphs, bullet lists and preformatted runs of a comment's lines, as docutils nodes."""
    result, paragraph, preformatted = [], [], []
    item_list, item, item_indent = None, None, 0

    def flush():
        target = item if item is not None else result
        if paragraph:
            target.append(nodes.paragraph(text=" ".join(paragraph)))
            paragraph.clear()
        if preformatted:
            base = min(_indent(line) for line in preformatted)
            text = "\n".join(line[base:] for line in preformatted)
            target.append(nodes.literal_block(text, text, language="text"))
            preformatted.clear()

    for line in lines + [""]:
        bullet = BULLET.match(line)
        if not line.strip():
            flush()
            if item is None:
                item_list = None
        elif bullet:
            flush()
            if item_list is None:
                item_list = nodes.bullet_list()
                result.append(item_list)
            item, item_indent = nodes.list_item(), len(bullet.group(0))
            item_list.append(item)
            paragraph.append(line[len(bullet.group(0)):].strip())
        elif item is not None and _indent(line) >= item_indent:
            if _indent(line) > item_indent:
                if paragraph:
                    flush()
                preformatted.append(line)
            else:
                if preformatted:
                    flush()
                paragraph.append(line.strip())
        elif _indent(line) > 0 and item is None:
            if paragraph:
                flush()
            preformatted.append(line)
        else:
            if item is not None or preformatted:
                flush()
                item, item_list = None, None
            paragraph.append(line.strip())
    flush()
    return result


class CHeader(SphinxDirective):
    """``.. c-header:: include/orvanel.h`` (a path from the repository's root)."""

    required_arguments = 1
    option_spec = {"id": directives.unchanged}

    def run(self):
        root = Path(self.env.srcdir).parent
        path = root / self.arguments[0]
        self.env.note_dependency(str(path))
        prefix = self.options.get("id", path.stem)
        top, current = [], None

        def add(node):
            (current if current is not None else top).append(node)

        for kind, value in _items(path.read_text(encoding="utf-8")):
            if kind == "banner":
                current = nodes.section(ids=[nodes.make_id(f"{prefix}-{value}")])
                current += nodes.title(text=value[:1].upper() + value[1:])
                top.append(current)
            elif kind == "comment":
                for node in _prose(_comment_text(value)):
                    add(node)
            else:
                add(nodes.literal_block(value, value, language="c"))
        return top


def setup(app):
    app.add_directive("c-header", CHeader)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
