"""The README as a newcomer uses it: its quick start, copied as it stands and run in a folder laid out
like a fresh clone, and the links from it into the checkout."""

import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

from support.readme import CHECKOUT, README, blocks, page_blocks, section


@pytest.fixture
def clone(tmp_path):
    """A folder with the checkout's examples/, where the quick start is run as from the checkout's root."""
    shutil.copytree(CHECKOUT / "examples", tmp_path / "examples")
    return tmp_path


def test_quick_start_python_runs_as_written(clone):
    code = "\n".join(blocks("Quick start", "python"))
    assert "vantros.read(" in code and "to_pandas()" in code
    proc = subprocess.run([sys.executable, "-W", "error", "-c", code], cwd=clone, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    # What the README's comments say the prints show.
    assert out[0].startswith("<vantros.Plot 'examples/plot_12.txt': 300 blocks x 23 parameters")
    assert "('TIME', 'PRES-01', 'TEMP-01') 300" in out
    assert "(300, 23)" in out
    assert "('TIME', 'PRES-01', 'TEMP-01') 100" in out
    assert "<file object>, line 30: field 2 (bytes 12..24) is not a number: ' 9.0.287E+05'" in out
    assert out[-1] == "30 1"
    assert sorted(os.listdir(clone)) == ["examples"]


def test_quick_start_commands_run_as_written(clone):
    (script,) = blocks("Quick start", "sh")
    env = dict(os.environ, PATH=os.pathsep.join([sysconfig.get_path("scripts"), os.environ["PATH"]]))
    proc = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=clone, env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("examples/plot_12.txt\n  n_digits:   12\n  blocks:     300\n")
    assert (clone / "plot_12.parquet").read_bytes()[:4] == b"PAR1"
    assert (clone / "pressure.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_following_and_writing_runs_as_written(clone):
    code = page_blocks("docs/guide/follow-and-write.md", "python")[0]
    proc = subprocess.run([sys.executable, "-W", "error", "-c", code], cwd=clone, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    assert out[0] == "300 1" and out[1].startswith("300 ") and len(out) == 2
    assert sorted(os.listdir(clone)) == ["examples"]


def test_tarvel_page_runs_as_written(clone):
    code = page_blocks("docs/api/tarvel.md", "python")[0]
    proc = subprocess.run([sys.executable, "-W", "error", "-c", code], cwd=clone, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "300 blocks, 23 parameters\n"


@pytest.mark.parametrize("title", ["Install", "Set-up", "Quick start", "Where to go next"])
def test_sections_a_newcomer_looks_for(title):
    assert section(title).strip()


def test_the_links_into_the_checkout_lead_somewhere():
    targets = {link.split("#")[0] for link in re.findall(r"\]\(([^)\s]+)\)", README)
               if "://" not in link and not link.startswith("#")}
    assert "docs/index.md" in targets
    missing = sorted(t for t in targets if not (CHECKOUT / t).exists())
    assert not missing, f"README links to files that are not in the checkout: {missing}"


@pytest.mark.parametrize("page", ["README.md", "docs/index.md", "docs/install.md", "docs/guide/remote.md"])
def test_install_commands_work_without_a_release_on_the_package_index(page):
    """tarvel is installed from a checkout or a wheel built in one: a page that says `pip install tarvel`
    sends a newcomer to an index where pip finds nothing. (With tarvel installed, `pip install
    "tarvel[EXTRA]"` adds an extra from the installed distribution, and is fine.)"""
    text = (CHECKOUT / page).read_text(encoding="utf-8")
    bare = re.findall(r"pip install [\"']?tarvel\b(?![\[\w-])", text)
    assert not bare, f"{page}: {bare}"
