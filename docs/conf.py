"""The documentation site: the pages of docs/, the API references of the C headers, the
Python package's docstrings and the R package's Rd pages, and a gallery of worked
examples run at every build. scripts/docs builds it into build/docs."""

import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
REPOSITORY = DOCS.parent
sys.path[:0] = [str(REPOSITORY / "python"), str(DOCS / "_ext")]

project = "orvanel"
author = "the orvanel developers"
copyright = "the orvanel developers, BSD-3-Clause"
version = release = "1.0.0"

extensions = [
    "sphinx.ext.autodoc",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "c_headers",
    "rd_pages",
    "repository_links",
    "parameter_fields",
]

root_doc = "index"
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_ext", "_static", "examples"]
myst_heading_anchors = 3
highlight_language = "text"  # the formulas of the docstrings; code says its language

html_theme = "furo"
html_title = "orvanel"
html_static_path = ["_static"]
html_css_files = ["orvanel.css"]

autodoc_member_order = "bysource"
autodoc_typehints = "none"  # numpydoc's parameter lists say the types
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False


class ExampleOrder:
    """The gallery's examples in this order, from the simplest chain to the richest."""

    order = ["plot_casino.py", "plot_regimes.py", "plot_binary_marks.py", "plot_left_to_right.py", "plot_bic.py",
             "plot_restarts.py"]

    def __init__(self, src_dir):  # sphinx-gallery makes one per folder of examples
        pass

    def __call__(self, filename):
        return self.order.index(filename)


# The gallery runs every example against the library of the build tree (or ORVANEL_LIBRARY).
sphinx_gallery_conf = {
    "within_subsection_order": ExampleOrder,
    "examples_dirs": "examples",
    "gallery_dirs": "gallery",
    "filename_pattern": "/plot_",
    "abort_on_example_error": True,
    "download_all_examples": False,
}

# Files of the repository outside docs/ that the Markdown pages link to, and the page
# of the site that shows each.
repository_pages = {"bench/NOTES.md": "notes"}
