#!/usr/bin/env bash
# Installs everything the tests need and runs them: the module from this
# checkout (pip install .), the test requirements, and Debian's binutils for
# the checks on the built shared object.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v nm >/dev/null || ! command -v readelf >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && apt-get install -y -qq binutils >/dev/null
  else
    sudo apt-get update -qq && sudo apt-get install -y -qq binutils >/dev/null
  fi
fi

python3 -m pip install --quiet --disable-pip-version-check ".[test]" -r benchmarks/requirements.txt
# Run from outside the source tree so the installed module is the one imported.
cd tests
python3 -m pytest -q -p no:cacheprovider "$@"
