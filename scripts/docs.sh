#!/usr/bin/env bash
# Installs the packages from this checkout with the docs extra and builds the
# documentation site into build/docs: the API reference from the installed
# packages' docstrings, the user guide's notebook executed on them, every
# warning an error. Then runs the pages' examples (sphinx doctest), so an
# example that stops working fails. Nothing is fetched while building and
# nothing is written outside build/.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m pip install --quiet --disable-pip-version-check ".[docs]"
rm -rf build/docs build/docs-doctest build/docs-doctrees build/jupyter_execute
# Both builders share one doctree folder, so the notebook runs once.
python3 -m sphinx -W --keep-going -q -b html -d build/docs-doctrees docs build/docs
python3 -m sphinx -W --keep-going -q -b doctest -d build/docs-doctrees docs build/docs-doctest
echo "documentation built: build/docs/index.html"
