"""The version and the license, as the installed distribution's metadata gives them: vantros.__version__,
and the license that `pip show` shows (the command line's --version is with the other entry point tests)."""

import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

import pytest

import vantros
from support.processes import run_python

ROOT = Path(__file__).resolve().parents[2]


def test_version_is_the_installed_distributions_and_the_projects():
    declared = re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.MULTILINE)
    assert declared, "no version in pyproject.toml"
    assert vantros.__version__ == importlib.metadata.version("tarvel") == declared.group(1)


def test_the_version_is_looked_up_when_asked_for():
    # importlib.metadata would add a third to the time of the import.
    run_python("""
        import sys
        import vantros
        assert "importlib.metadata" not in sys.modules, "imported with vantros"
        assert "__version__" not in vars(vantros)
        version = vantros.__version__
        assert "importlib.metadata" in sys.modules and vars(vantros)["__version__"] == version
    """)
    with pytest.raises(AttributeError, match="module 'vantros' has no attribute 'nope'"):
        vantros.nope


def test_pip_show_shows_the_license_and_the_wheel_ships_its_text():
    proc = subprocess.run([sys.executable, "-m", "pip", "show", "--files", "tarvel"], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "\nLicense-Expression: MIT\n" in proc.stdout, proc.stdout
    metadata = importlib.metadata.metadata("tarvel")
    assert metadata["License-File"] == "LICENSE" and metadata.get_all("License") is None
    shipped = [f for f in importlib.metadata.files("tarvel") if f.name == "LICENSE"]
    assert len(shipped) == 1 and shipped[0].read_text() == (ROOT / "LICENSE").read_text()
