"""The optional libraries: imported where they are needed, with an ImportError that names
the extra of the distribution that installs them."""

from __future__ import annotations

from typing import Iterable


def require(modules: Iterable[str], extra: str, what: str) -> None:
    """Imports each of ``modules`` (``"pyarrow.parquet"``); the first that fails raises an
    ImportError ``WHAT needs LIBRARY: pip install "tarvel[EXTRA]" (the import's error)``."""
    for module in modules:
        try:
            __import__(module)
        except ImportError as error:
            raise ImportError(f"{what} needs {module.split('.')[0]}: pip install \"tarvel[{extra}]\" "
                              f"({error})") from error
