"""The built extension and the wheel: exported symbols, linkage, type information."""

import shutil
import subprocess
import sys
import textwrap

import pytest

import tarvel


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils not installed")
def test_only_pyinit_is_exported():
    out = run("nm", "-D", "--defined-only", tarvel.__file__)
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_tarvel"]


@pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils not installed")
def test_not_linked_against_libpython():
    out = run("readelf", "-d", tarvel.__file__)
    needed = [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
    assert needed, out
    assert not any("python" in lib for lib in needed), needed


def test_extension_file_name():
    import importlib.machinery
    import os

    name = os.path.basename(tarvel.__file__)
    assert any(name == "tarvel" + suffix for suffix in importlib.machinery.EXTENSION_SUFFIXES)


def test_mypy_checks_callers_against_the_stub(tmp_path):
    pytest.importorskip("mypy")
    good = tmp_path / "good.py"
    good.write_text(textwrap.dedent("""
        import tarvel
        times, columns = tarvel.zorn_read_vantros("plot.txt", 12)
        first: float = times[0]
        column: list[float] = columns[0]
        names: list[str] = tarvel.__all__
    """))
    bad = tmp_path / "bad.py"
    bad.write_text(textwrap.dedent("""
        import tarvel
        tarvel.zorn_read_vantros(12, "plot.txt")
        x: str = tarvel.zorn_read_vantros("plot.txt", 12)
    """))
    command = [sys.executable, "-m", "mypy", "--no-incremental", "--strict", "--python-version", "3.11"]
    ok = subprocess.run(command + [str(good)], capture_output=True, text=True, cwd=tmp_path)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    failing = subprocess.run(command + [str(bad)], capture_output=True, text=True, cwd=tmp_path)
    assert failing.returncode == 1, failing.stdout
    assert failing.stdout.count("error:") == 3, failing.stdout


def test_stub_matches_the_module(tmp_path):
    # stubtest imports the module and compares every name, signature and the
    # value of __all__ with the installed stub.
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tarvel"], capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found in 1 module" in proc.stdout, proc.stdout
