"""A strided sample of the exhaustive field-number check (tests/reference/field_check):
every Nth binary32 bit pattern written as its shortest decimal and in the
%12.5E and %15.8E layouts, plus the tool's fixed tables of ties, long digit
strings and padding."""

import os
import pathlib
import shutil
import subprocess

import pytest

from support.processes import SANITIZED

TOOL = pathlib.Path(__file__).resolve().parent / "field_check"


@pytest.mark.skipif(not TOOL.is_dir(), reason="the tool's sources are not in this tree")
@pytest.mark.skipif(SANITIZED,
                    reason="builds and runs its own tool, not the sanitized module; slow with the sanitizer runtime")
@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("g++") is None, reason="needs cmake and g++")
def test_strided_field_check(tmp_path):
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(TOOL), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "--target", "field_check", "-j", str(os.cpu_count() or 2)],
                   check=True, capture_output=True)
    threads = str(min(os.cpu_count() or 2, 8))
    proc = subprocess.run([str(build / "field_check"), "--stride", "65521", "--threads", threads],
                          capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "total:" in proc.stdout and " 0 mismatches" in proc.stdout.split("total:")[1], proc.stdout
