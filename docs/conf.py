"""Sphinx configuration of the tarvel documentation.

Built by ``bash scripts/docs.sh`` (warnings are errors) against the installed
packages: the API pages document the ``vantros`` that ``pip install .`` put in
the environment, and the user guide's notebook runs on it when the site is built.
Nothing is fetched while building: no intersphinx inventories, no remote images.
"""

from importlib.metadata import version as _version

project = "tarvel"
author = "The tarvel developers"
copyright = "The tarvel developers"
release = _version("tarvel")
version = release

extensions = [
    "myst_nb",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
]

exclude_patterns = ["_build", "**.ipynb_checkpoints"]
source_suffix = {".rst": "restructuredtext", ".md": "myst-nb"}

# The API reference: numpydoc's sections, the signatures as written, no member
# table of its own (each page lists what it documents).
autodoc_typehints = "none"
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# The user guide's notebook runs at every build, so a change that breaks it
# fails the build; a cell that raises is an error.
nb_execution_mode = "force"
nb_execution_raise_on_error = True
nb_execution_timeout = 120
nb_merge_streams = True

# doctest: the explicit ``.. doctest::`` / ``{doctest}`` blocks of these pages;
# every one runs with the repository's example files at hand (EXAMPLES). The
# plain ``>>>`` blocks of the docstrings that autodoc brings in are run by the
# test suite (tests/docs/test_examples.py), from a copy of examples/.
doctest_global_setup = """
import pathlib, vantros
EXAMPLES = pathlib.Path(r"{examples}")
""".format(examples=__import__("pathlib").Path(__file__).resolve().parent.parent / "examples")
doctest_test_doctest_blocks = ""

myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3

html_theme = "pydata_sphinx_theme"
html_title = f"tarvel {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    # No icon fonts or analytics from elsewhere: the site is self-contained.
    "icon_links": [],
}
html_static_path = []
# Pages without sub-pages need no section navigation.
html_sidebars = {page: [] for page in ("index", "install", "performance", "reliability", "design")}
html_show_sourcelink = False

# The docstrings write a plural as ``Plot``s; reST ends an inline literal only
# before a space or punctuation, so the letter is joined by an escaped space.
import re as _re

_PLURAL_LITERAL = _re.compile(r"``([^`\s]+)``s\b")


def _join_plural_literals(app, what, name, obj, options, lines):
    lines[:] = [_PLURAL_LITERAL.sub(r"``\1``\\ s", line) for line in lines]


# The user guide's notebook is offered for download beside its page: its MyST
# text written out as an .ipynb without outputs, to run where it is opened.
def _write_notebook(app, exception):
    if exception is not None or app.builder.format != "html":
        return
    import nbformat
    from myst_nb.core.read import read_myst_markdown_notebook

    source = __import__("pathlib").Path(app.srcdir, "guide", "getting-started.md")
    notebook = read_myst_markdown_notebook(source.read_text(encoding="utf-8"))
    nbformat.write(notebook, __import__("pathlib").Path(app.outdir, "guide", "getting-started.ipynb"))


def setup(app):
    app.connect("autodoc-process-docstring", _join_plural_literals)
    app.connect("build-finished", _write_notebook)
