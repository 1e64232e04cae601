"""The built extension and the wheel: exported symbols, linkage, type information."""

import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import tarvel
import vantros
import vantros._reader
from support.processes import SANITIZED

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


# The newest symbol version of each system library that a manylinux_2_28
# wheel may need (auditwheel's policy), and the libraries it may link.
MANYLINUX_2_28 = {"GLIBC": (2, 28), "GLIBCXX": (3, 4, 24), "CXXABI": (1, 3, 11), "GCC": (7, 0, 0)}
MANYLINUX_LIBRARIES = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libpthread.so.0", "libdl.so.2"}


@pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils not installed")
@pytest.mark.skipif(SANITIZED, reason="the sanitized build is never a wheel")
@pytest.mark.parametrize("module, entry", EXTENSIONS)
def test_symbol_versions_fit_manylinux_2_28(module, entry):
    out = run("readelf", "-V", "--wide", module.__file__)
    needs = out[out.index(".gnu.version_r"):]
    libraries = re.findall(r"File: (\S+)", needs)
    assert set(libraries) <= MANYLINUX_LIBRARIES, libraries
    versions = re.findall(r"Name: ([A-Z]+)_([\d.]+)", needs)
    assert {name for name, _ in versions} >= {"GLIBC", "GLIBCXX"}, versions
    too_new = [f"{name}_{number}" for name, number in versions
               if tuple(int(part) for part in number.split(".")) > MANYLINUX_2_28[name]]
    assert not too_new, too_new


def test_extension_file_name():
    # A top-level module, named for this interpreter's own extension suffix
    # (a bare "tarvel.so" or an abi3 name would import too, and say less).
    path = pathlib.Path(tarvel.__file__)
    assert path.name == "tarvel" + sysconfig.get_config_var("EXT_SUFFIX")
    assert path.parent.resolve() in {pathlib.Path(entry or ".").resolve() for entry in sys.path}
    assert not hasattr(tarvel, "__path__")


def test_vantros_extension_inside_its_typed_package():
    path = pathlib.Path(vantros._reader.__file__)
    assert path.name == "_reader" + sysconfig.get_config_var("EXT_SUFFIX")
    assert path.parent == pathlib.Path(vantros.__file__).parent
    assert (path.parent / "py.typed").is_file()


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
    # The errors that the stub must give, whatever else a mypy version adds.
    errors = [line for line in failing.stdout.splitlines() if " error: " in line]
    expected = [
        ("bad.py:3:", 'Argument 1 to "zorn_read_vantros" has incompatible type "int"; expected "str"'),
        ("bad.py:3:", 'Argument 2 to "zorn_read_vantros" has incompatible type "str"; expected "int"'),
        ("bad.py:4:", "Incompatible types in assignment"),
    ]
    for where, text in expected:
        assert any(line.startswith(where) and text in line for line in errors), (text, failing.stdout)
    assert any(line.startswith("bad.py:4:") and 'variable has type "str"' in line for line in errors), failing.stdout


def test_stub_matches_the_module(tmp_path):
    # stubtest imports the module and compares every name, signature and the
    # value of __all__ with the installed stub.
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tarvel"], capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found in 1 module" in proc.stdout, proc.stdout
