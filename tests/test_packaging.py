"""The built extension and the wheel: exported symbols, linkage, type information."""

import shutil
import subprocess
import sys
import textwrap

import pytest

import tarvel
import vantros._reader

EXTENSIONS = [pytest.param(tarvel, "PyInit_tarvel", id="tarvel"),
              pytest.param(vantros._reader, "PyInit__reader", id="vantros")]


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils not installed")
@pytest.mark.parametrize("module, entry", EXTENSIONS)
def test_only_pyinit_is_exported(module, entry):
    out = run("nm", "-D", "--defined-only", module.__file__)
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == [entry]


@pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils not installed")
@pytest.mark.parametrize("module, entry", EXTENSIONS)
def test_not_linked_against_libpython(module, entry):
    out = run("readelf", "-d", module.__file__)
    needed = [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
    assert needed, out
    assert not any("python" in lib for lib in needed), needed


@pytest.mark.parametrize("module, entry", EXTENSIONS)
def test_extension_file_name(module, entry):
    import importlib.machinery
    import os

    name = os.path.basename(module.__file__)
    stem = entry[len("PyInit_"):]
    assert any(name == stem + suffix for suffix in importlib.machinery.EXTENSION_SUFFIXES)
    if module is vantros._reader:
        assert os.path.isfile(os.path.join(os.path.dirname(module.__file__), "py.typed"))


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
