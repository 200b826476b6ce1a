"""The ``rd-pages`` directive: the R package's help pages, each rendered to HTML by
``R CMD Rdconv`` and set on the page as a section of its own.

Rdconv writes a whole HTML document; the section keeps its body without the banner
table and the title (which becomes the section's), and shows the package's formulas
(``\\eqn``) as code.
"""

import re
import subprocess
from pathlib import Path

from docutils import nodes
from sphinx.errors import ExtensionError
from sphinx.util.docutils import SphinxDirective

TITLE = re.compile(r"\\title\{(.*?)\}", re.S)
BODY = re.compile(r'<div class="container">(.*)</div>\s*</body>', re.S)
BANNER = re.compile(r"<table[^>]*>.*?</table>\s*<h2>.*?</h2>", re.S)


def rendered(path: Path) -> str:
    """The body of the HTML page that R CMD Rdconv makes of one Rd file."""
    run = subprocess.run(["R", "CMD", "Rdconv", "--type=html", str(path)], capture_output=True, text=True)
    if run.returncode != 0 or run.stderr.strip():
        raise ExtensionError(f"R CMD Rdconv {path}: {(run.stderr or run.stdout).strip()}")
    body = BODY.search(run.stdout)
    if body is None:
        raise ExtensionError(f"R CMD Rdconv {path}: no page body in its output")
    return BANNER.sub("", body.group(1), count=1).strip()


class RdPages(SphinxDirective):
    """``.. rd-pages:: r/man`` (a folder from the repository's root): every Rd file in it,
    the package's overview first."""

    required_arguments = 1

    def run(self):
        folder = Path(self.env.srcdir).parent / self.arguments[0]
        pages = sorted(folder.glob("*.Rd"), key=lambda path: (not path.stem.endswith("-package"), path.stem))
        sections = []
        for path in pages:
            self.env.note_dependency(str(path))
            title = " ".join(TITLE.search(path.read_text(encoding="utf-8")).group(1).split())
            section = nodes.section(ids=[nodes.make_id(f"rd-{path.stem}")])
            section += nodes.title(text=f"{path.stem}: {title}")
            section += nodes.raw("", f'<div class="rd-page">{rendered(path)}</div>', format="html")
            sections.append(section)
        return sections


def setup(app):
    app.add_directive("rd-pages", RdPages)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
