"""Optional dependencies of a test: a missing one skips it on a developer's machine and fails it in CI."""

import importlib
import os

import pytest


def optional(module):
    """The module; outside CI a missing one skips the test, in CI it fails it."""
    if os.environ.get("CI") == "true":
        return importlib.import_module(module)
    return pytest.importorskip(module)
