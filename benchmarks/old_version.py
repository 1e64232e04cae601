"""An older commit of this repository, installed in a virtual environment of its own, for benchmarks that time
it beside the checkout.

The commit's tree is exported with ``git archive`` into a temporary folder (the checkout is never touched),
and installed with ``pip install`` into ``CACHE/<full commit id>/venv``, with the NumPy version of the
running interpreter so that both sides convert and allocate alike. A finished environment is marked by the
file ``ready`` and reused by later runs; a half-built one is removed and built again. The default cache,
``build/benchmark-venvs``, is git-ignored.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_CACHE = ROOT / "build" / "benchmark-venvs"


class BuildError(RuntimeError):
    pass


def full_commit(commit: str) -> str:
    """The 40-digit id of a commit of this repository."""
    proc = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--verify", "--quiet", f"{commit}^{{commit}}"],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise BuildError(f"{commit!r} is not a commit of {ROOT}")
    return proc.stdout.strip()


def venv_python(commit: str, cache: Path = DEFAULT_CACHE, log=print) -> Path:
    """The interpreter of the commit's environment, built first when the cache lacks it."""
    commit_id = full_commit(commit)
    home = Path(cache) / commit_id
    python = home / "venv" / "bin" / "python"
    if (home / "ready").exists() and python.exists():
        return python
    if home.exists():
        shutil.rmtree(home)
    home.mkdir(parents=True)
    start = time.perf_counter()
    log(f"  building {commit_id[:12]} into {home} (once; reused while the cache holds it)")
    with tempfile.TemporaryDirectory(prefix="tarvel-old-") as tmp:
        tree = Path(tmp) / "tree"
        tree.mkdir()
        archive = subprocess.Popen(["git", "-C", str(ROOT), "archive", commit_id], stdout=subprocess.PIPE)
        untar = subprocess.run(["tar", "-x", "-C", str(tree)], stdin=archive.stdout)
        archive.stdout.close()
        if archive.wait() != 0 or untar.returncode != 0:
            raise BuildError(f"git archive {commit_id} | tar -x failed")
        _run([sys.executable, "-m", "venv", str(home / "venv")])
        numpy = _numpy_requirement()
        # A build folder inside the temporary tree: nothing of it outlives the install.
        env = dict(os.environ, SKBUILD_BUILD_DIR=str(Path(tmp) / "build"))
        env.pop("PYTHONPATH", None)
        _run([str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check", str(tree), *numpy],
             env=env)
    (home / "ready").write_text(f"{commit_id}\n")
    log(f"  built {commit_id[:12]} in {time.perf_counter() - start:.0f} s")
    return python


def _numpy_requirement() -> list:
    try:
        import numpy
    except ImportError:
        return []
    return [f"numpy=={numpy.__version__}"]


def _run(cmd, env=None) -> None:
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise BuildError(f"{' '.join(cmd)} failed:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
