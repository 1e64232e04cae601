#!/usr/bin/env bash
# Runs the whole suite on the oldest and the newest CPython that pyenv has
# and the project supports (requires-python in pyproject.toml), each in a
# fresh virtual environment under build/venvs/ with `pip install ".[test]"`
# and the benchmark requirements, as a user would:
#
#     bash scripts/test_interpreters.sh [PYTEST ARGS...]
#
# Without pyenv, or with no supported version in it, the default python3 is
# used alone. Warnings are errors in the tests (see below); the build options
# of pip's build pass through (CI sets SKBUILD_CMAKE_DEFINE=TARVEL_WERROR=ON).
# Exits non-zero when any install or test run fails.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# The oldest supported version, from requires-python (">=3.9").
minimum=$(sed -n 's/^requires-python *= *">= *\([0-9]*\)\.\([0-9]*\)".*/\1 \2/p' pyproject.toml)
if [ -z "$minimum" ]; then
  echo "no requires-python \">=X.Y\" in pyproject.toml" >&2
  exit 2
fi
read -r min_major min_minor <<<"$minimum"

interpreters=()
if command -v pyenv >/dev/null; then
  # CPython releases only (X.Y.Z), in version order.
  versions=$(ls "$(pyenv root)/versions" 2>/dev/null | grep -E '^[0-9]+\.[0-9]+\.[0-9]+$' | sort -V || true)
  supported=()
  for v in $versions; do
    IFS=. read -r major minor _ <<<"$v"
    if [ "$major" -gt "$min_major" ] || { [ "$major" -eq "$min_major" ] && [ "$minor" -ge "$min_minor" ]; }; then
      supported+=("$(pyenv root)/versions/$v/bin/python3")
    fi
  done
  if [ ${#supported[@]} -gt 0 ]; then
    interpreters+=("${supported[0]}")
    [ ${#supported[@]} -gt 1 ] && interpreters+=("${supported[-1]}")
  fi
fi
[ ${#interpreters[@]} -eq 0 ] && interpreters=("$(command -v python3)")

# One interpreter's run: a fresh virtual environment, the install, the suite.
run_suite() {
  local python=$1 version=$2 venv=$repo/build/venvs/$2
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check ".[test]" -r benchmarks/requirements.txt
  # From outside the source tree, so that the installed module is the one
  # imported. Every warning is an error, but for those checked and silenced:
  #  - pyparsing 3.3 deprecates the camelCase names that matplotlib 3.9 (the
  #    last matplotlib for Python 3.9) still calls while drawing the chart.
  (cd tests && "$venv/bin/python" -m pytest -q -p no:cacheprovider -W error \
    -W "ignore::pyparsing.PyparsingDeprecationWarning" "${@:3}")
}

# The interpreters run side by side (the suite waits on its subprocesses
# much of the time, so two runs take little longer than one); each one's
# output is shown whole once all have ended.
mkdir -p build/venvs
pids=()
versions=()
for python in "${interpreters[@]}"; do
  version=$("$python" -c 'import platform; print(platform.python_version())')
  echo "== Python $version ($python): fresh virtual environment in build/venvs/$version"
  run_suite "$python" "$version" "$@" >"build/venvs/$version.log" 2>&1 &
  pids+=($!)
  versions+=("$version")
done
status=0
for i in "${!pids[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  echo "== Python ${versions[$i]}: exit status $rc"
  cat "build/venvs/${versions[$i]}.log"
  [ "$rc" -eq 0 ] || status=1
done
exit $status
