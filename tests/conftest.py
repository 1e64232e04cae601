"""The folders whose modules the tests import, put on sys.path whether pytest runs from tests/ or from the
checkout's root: tests/ for the support package, tests/reference/ for the reference reader, and tools/ for
the plot file generator."""

import sys
from pathlib import Path

_TESTS = Path(__file__).resolve().parent
for _folder in (_TESTS.parent / "tools", _TESTS / "reference", _TESTS):
    if str(_folder) not in sys.path:
        sys.path.insert(0, str(_folder))
