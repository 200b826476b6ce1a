"""Links of the Markdown pages to files of the repository outside docs/ (they read well
on the repository itself): on the site, each goes to the page that shows the file,
named in conf.py's ``repository_pages``; any other stays an unresolved reference."""

import posixpath

from sphinx.util.nodes import make_refnode


def _linked(app, env, node, contnode):
    target, _, anchor = node["reftarget"].partition("#")
    # A path relative to the linking page, as from the repository's root.
    page = posixpath.normpath(posixpath.join("docs", posixpath.dirname(node["refdoc"]), target))
    docname = app.config.repository_pages.get(page)
    if docname is None:
        return None
    return make_refnode(app.builder, node["refdoc"], docname, anchor, contnode)

def setup(app):
    app.add_config_value("repository_pages", {}, "env")
    app.connect("missing-reference", _linked)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
