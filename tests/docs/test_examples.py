"""Every example of the README, the documentation's pages and the docstrings of vantros, run as a reader
copies it: in a scratch folder holding a copy of the checkout's examples/ (its plot files and the small
sweep in examples/sweep/), the blocks of one page in order in one interpreter, with warnings as errors
(`warnings_as_errors`). A block that cannot run in a bounded time or without credentials says so in an
HTML comment on the line before it, `<!-- not run: why -->`. The notebook is not run here: the site's
build executes it."""

import doctest
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import warnings
from pathlib import Path

import numpy as np
import pytest

import vantros
from support.optional import optional
from support.readme import CHECKOUT, code_blocks

PAGES = ["README.md", *sorted(str(p.relative_to(CHECKOUT)) for p in (CHECKOUT / "docs").rglob("*.md"))]
PYTHON = "python"
SHELL = ("sh", "bash", "console")
# Lines of the pages' code blocks fit the site's column (and a terminal); the blocks of directives other
# than these show no code.
COLUMNS = 80
SHOWN_DIRECTIVES = ("{code-cell}", "{doctest}")
EXAMPLE_FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
# A log record of Dask's scheduler or workers (a shuffle started, a task failed): not what an example may print.
DASK_LOG = re.compile(r" - (WARNING|ERROR|CRITICAL) - ")


def warnings_as_errors(module):
    """Every warning an error, but the `IncompleteFileWarning` that a read of the sweep's killed run gives
    by design, and deprecations met inside other libraries: as in Python's own filters, a deprecation is
    for the code that calls the deprecated name, here that of `module`."""
    import re
    import warnings

    import vantros

    warnings.simplefilter("error")
    for category in (DeprecationWarning, PendingDeprecationWarning):
        warnings.filterwarnings("ignore", category=category)
        warnings.filterwarnings("error", category=category, module=re.escape(module) + r"\Z")
    warnings.filterwarnings("default", category=vantros.IncompleteFileWarning)


# Runs one page's blocks, given as JSON, in order: the Python ones in one namespace, as a script's (the
# worker processes of a Dask cluster start a fresh interpreter: `if __name__ == "__main__"` holds), the
# shell ones with bash, stopping at the first command that fails.
DRIVER = inspect.getsource(warnings_as_errors) + """
import json, subprocess, sys
warnings_as_errors("__main__")
namespace = {"__name__": "__main__"}
for block in json.loads(sys.stdin.read()):
    print(f"--- {block['where']}", file=sys.stderr, flush=True)
    if block["python"]:
        exec(compile(block["code"], block["where"], "exec"), namespace)
    else:
        subprocess.run(["bash", "-euo", "pipefail", "-c", block["code"]], check=True)
"""


def runnable(info, code):
    """Whether the examples' runner runs a block: Python, or shell commands that call vantros."""
    if info == PYTHON:
        return True
    return info in SHELL and any(line.lstrip().startswith("vantros ") for line in code.splitlines())


def page_blocks(page):
    return [(line, info, code, not_run) for line, info, code, not_run
            in code_blocks((CHECKOUT / page).read_text(encoding="utf-8")) if runnable(info, code)]


RUN_PAGES = [page for page in PAGES if any(not_run is None for *_, not_run in page_blocks(page))]


def checkout_changes():
    """The checkout's new and changed files, as git sees them (None outside a git checkout or without git)."""
    try:
        done = subprocess.run(["git", "-C", str(CHECKOUT), "status", "--porcelain", "--untracked-files=all"],
                              capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        return None
    return done.stdout if done.returncode == 0 else None


@pytest.fixture
def scratch(tmp_path):
    """An empty folder but for a copy of the checkout's examples/, where the examples run; the checkout is
    the same after them."""
    before = checkout_changes()
    folder = tmp_path / "work"
    shutil.copytree(CHECKOUT / "examples", folder / "examples", ignore=shutil.ignore_patterns("__pycache__"))
    yield folder
    assert checkout_changes() == before, "an example wrote into the checkout"


@pytest.mark.parametrize("page", RUN_PAGES)
def test_page_examples_run_as_written(page, scratch):
    todo = [{"where": f"{page}, block at line {line}", "python": info == PYTHON, "code": code}
            for line, info, code, not_run in page_blocks(page) if not_run is None]
    env = dict(os.environ, MPLBACKEND="Agg",
               PATH=os.pathsep.join([sysconfig.get_path("scripts"), os.environ["PATH"]]))
    done = subprocess.run([sys.executable, "-c", DRIVER], input=json.dumps(todo), cwd=scratch, env=env,
                          capture_output=True, text=True, timeout=110)
    assert done.returncode == 0, done.stderr
    assert not DASK_LOG.search(done.stderr), done.stderr
    # What the examples wrote stays in the scratch folder; examples/ is as it was copied.
    assert sorted(p.name for p in (scratch / "examples").iterdir()) == \
        sorted(p.name for p in (CHECKOUT / "examples").iterdir() if p.name != "__pycache__")


def test_blocks_not_run_are_few_and_say_why():
    not_run = {(page, line): reason for page in PAGES for line, _, _, reason in page_blocks(page) if reason}
    # An object storage endpoint with its credentials, a CI script of the reader's project.
    assert len(not_run) <= 4, not_run
    assert all(len(reason.split()) >= 3 for reason in not_run.values()), not_run


def docstring_modules():
    """The modules of vantros whose source holds a docstring example."""
    package = CHECKOUT / "python" / "vantros"
    return sorted(".".join(("vantros", *path.relative_to(package).with_suffix("").parts)).replace(".__init__", "")
                  for path in package.rglob("*.py") if ">>>" in path.read_text(encoding="utf-8"))


@pytest.mark.parametrize("name", docstring_modules())
def test_docstring_examples_run_as_written(name, scratch, monkeypatch):
    module = optional(name)
    tests = [test for test in doctest.DocTestFinder().find(module) if test.examples]
    assert tests, f"{name} has no docstring examples"
    monkeypatch.chdir(scratch)
    runner = doctest.DocTestRunner(optionflags=EXAMPLE_FLAGS)
    report = []
    with warnings.catch_warnings():
        warnings_as_errors(name)
        for test in tests:
            # The module's names, and numpydoc's convention: the package and NumPy imported as
            # `vantros` and `np`.
            test.globs.update(vantros=vantros, np=np)
            runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


@pytest.mark.parametrize("page", PAGES)
def test_code_lines_fit_the_column(page):
    shown = [(line, code) for line, info, code, _ in code_blocks((CHECKOUT / page).read_text(encoding="utf-8"))
             if not info.startswith("{") or info.split()[0] in SHOWN_DIRECTIVES]
    wide = [f"{page}:{line + number}: {text}" for line, code in shown
            for number, text in enumerate(code.splitlines(), 1) if len(text) > COLUMNS]
    assert not wide, "\n".join(wide)


def test_the_shipped_sweep_is_what_its_script_makes(tmp_path):
    shipped = CHECKOUT / "examples" / "sweep"
    subprocess.run([sys.executable, str(CHECKOUT / "examples" / "make_sweep.py"), str(tmp_path)], check=True,
                   capture_output=True, timeout=60)
    made = sorted(p.name for p in tmp_path.iterdir())
    assert made == sorted(p.name for p in shipped.iterdir()) and len(made) >= 3
    assert [(tmp_path / name).read_bytes() == (shipped / name).read_bytes() for name in made] == [True] * len(made)
    # The killed run: its complete blocks read with partial=True, and without it the read fails.
    with pytest.warns(vantros.IncompleteFileWarning):
        killed = vantros.read(shipped / made[-1], partial=True)
    assert not killed.complete and 0 < len(killed) < len(vantros.read(shipped / made[0]))
    with pytest.raises(vantros.PlotFileError):
        vantros.read(shipped / made[-1])


def test_notebook_hides_its_plumbing_and_reads_the_shipped_sweep():
    page = (CHECKOUT / "docs" / "guide" / "getting-started.md").read_text(encoding="utf-8")
    cells = [code for _, info, code, _ in code_blocks(page) if info.startswith("{code-cell}")]
    plumbing = [code for code in cells if re.search(r"os\.chdir|sys\.path|generate_plot|tools/", code)]
    # The cell that finds the checkout's root is removed from the page; no shown cell does such work.
    assert plumbing == cells[:1] and cells[0].startswith(":tags: [remove-cell]\n"), plumbing
    assert any('"examples/sweep"' in code for code in cells[1:])
    assert 'href="getting-started.ipynb" download' in page
