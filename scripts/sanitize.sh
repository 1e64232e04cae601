#!/usr/bin/env bash
# Runs the whole pytest suite against an AddressSanitizer +
# UndefinedBehaviorSanitizer build of the extension:
#
#     bash scripts/sanitize.sh [PYTEST ARGS...]
#
# Builds the module with g++ and TARVEL_SANITIZE=ON in build/sanitize, then
# runs the suite from tests/ with that module (and the vantros package with
# its sanitized extension) first on PYTHONPATH (the run
# checks that both are the sanitized build) and the interpreter
# started with the sanitizer runtimes preloaded. The settings pass down to
# every interpreter the tests start:
#   - PYTHONMALLOC=malloc, so that Python objects live in ASan's heap: a
#     write past a list the module fills is caught like any other.
#   - ASan and LeakSanitizer report into build/sanitize/logs/asan.<exe>.<pid>,
#     UBSan (halt on the first error, with a stack) into .../ubsan.<pid>; a
#     report in a subprocess fails the run even when its test did not look.
#   - Leak detection is on in every process, and a leak counts when its
#     allocation stack passes through the module (its shared object or
#     src/core, src/python_boundary, src/tarvel, src/vantros): the modules'
#     own C++ allocations, and Python objects they allocates afresh.
#     Leaks of the interpreter and of other programs that
#     the tests run (git, nm) are listed and ignored. A Python object that the
#     module leaks after taking it from one of the interpreter's free lists
#     shows the stack of its first allocation instead; the reference-count
#     checks of tests/tarvel/test_leaks.py (skipped here, run by scripts/test.sh)
#     cover those. SANITIZE_LEAKS=0 turns leak detection
#     off (for a machine where LeakSanitizer cannot run). A leak report does
#     not change a process's exit status (exitcode=0): the tests run programs
#     that leak at exit and check their status. An ASan error aborts the
#     process (abort_on_error=1), a UBSan error ends it with status 1.
#   - TARVEL_SANITIZED=1: tests that cannot work under ASan skip themselves
#     (address-space limits, resident-set measurements).
# Exits non-zero when a test fails or any sanitizer report appears.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$repo/build/sanitize
logs=$build/logs

python=$(command -v python3)
# The interpreter itself, not a launcher script (pyenv's shims are bash).
interpreter=$("$python" -c 'import sys; print(sys.executable)')

if ! "$interpreter" -c 'import pytest, hypothesis' 2>/dev/null; then
  echo "== installing the test requirements"
  "$interpreter" -m pip install --quiet --disable-pip-version-check "pytest>=7" "hypothesis>=6"
fi

asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
  if [ ! -e "$lib" ]; then
    echo "g++ has no sanitizer runtime ($lib); install g++'s libasan and libubsan" >&2
    exit 2
  fi
done

echo "== building the sanitized module in build/sanitize"
cmake -S . -B "$build" -DTARVEL_SANITIZE=ON -DTARVEL_BUILD_MODULE=ON -DPython_EXECUTABLE="$python" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
module=$(cd "$build" && ls tarvel*.so)
# The type stubs next to the module, as an installation puts them; the
# vantros package with its sanitized extension inside, likewise.
rm -rf "$build/tarvel-stubs" "$build/vantros"
cp -r src/tarvel-stubs "$build/tarvel-stubs"
cp -r python/vantros "$build/vantros"
vantros_module=$(cd "$build" && ls _reader*.so)
cp "$build/$vantros_module" "$build/vantros/"

# With libasan loaded first, libubsan's own log_path setting does not take
# effect (its call that applies it binds to libasan's copy of the function),
# and its reports would go to the standard error of whatever process made
# them. This preloaded helper gives libubsan the path itself.
cat >"$build/ubsan_log_path.c" <<'EOF'
#include <dlfcn.h>
#include <stdlib.h>

__attribute__((constructor)) static void route_ubsan_reports(void) {
    const char* path = getenv("TARVEL_UBSAN_LOG_PATH");
    void* ubsan = path && *path ? dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD) : NULL;
    void (*set_path)(const char*) = ubsan ? (void (*)(const char*))dlsym(ubsan, "__sanitizer_set_report_path") : NULL;
    if (set_path) set_path(path);
}
EOF
gcc -shared -fPIC -O2 -Wall -Wextra -o "$build/ubsan_log_path.so" "$build/ubsan_log_path.c"

detect_leaks=1
[ "${SANITIZE_LEAKS:-1}" = 0 ] && detect_leaks=0

sanitized_env=(
  LD_PRELOAD="$asan $ubsan $build/ubsan_log_path.so"
  PYTHONMALLOC=malloc
  PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
  PYTHONDONTWRITEBYTECODE=1
  ASAN_OPTIONS="detect_leaks=$detect_leaks:exitcode=0:abort_on_error=1:log_path=$logs/asan:log_exe_name=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  # (use_tls=0: the leak check's tracer reads the dynamic TLS blocks of the
  # shared objects a process loaded, and this runtime misreads them for some
  # orders of loading (a Rust extension with matplotlib's): "Tracer caught
  # signal 11" at exit, every time for such a process. The module keeps no
  # allocation that only thread-local storage holds.)
  LSAN_OPTIONS="use_tls=0"
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  TARVEL_UBSAN_LOG_PATH="$logs/ubsan"
  TARVEL_SANITIZED=1
)

# LeakSanitizer's stop-the-world tracer, which suspends every thread for the
# leak check at a process's exit, now and then crashes by itself ("Tracer
# caught signal 11 ... LeakSanitizer has encountered a fatal error"), a known
# intermittent fault of the runtime and not a finding about the code. A run
# whose only reports are such crashes is repeated, up to SANITIZE_ATTEMPTS
# times in all (3 unless set); any other report fails at once.
attempts=${SANITIZE_ATTEMPTS:-3}
attempt=1
while :; do
rm -rf "$logs"
mkdir -p "$logs"
cd tests
set +e
echo "== running the test suite against build/sanitize/$module (leak detection: $([ $detect_leaks = 1 ] && echo on || echo off))"
env "${sanitized_env[@]}" "$interpreter" -c '
import os, sys
import tarvel
expected = os.path.join(sys.argv[1], sys.argv[2])
if os.path.realpath(tarvel.__file__) != os.path.realpath(expected):
    sys.exit(f"tarvel was imported from {tarvel.__file__}, not from {expected}")
print("tarvel imported from", tarvel.__file__, flush=True)
import vantros._reader
if not os.path.realpath(vantros._reader.__file__).startswith(os.path.realpath(sys.argv[1]) + os.sep):
    sys.exit(f"vantros was imported from {vantros._reader.__file__}, not from {sys.argv[1]}")
import pytest
sys.exit(pytest.main(sys.argv[3:]))
' "$build" "$module" -q -p no:cacheprovider "$@" 2>&1 | tee "$build/pytest.log"
tests_status=${PIPESTATUS[0]}
set -e
cd "$repo"

# The reports: every file in the log directory, and any report that reached
# the run's own output.
reports_status=0
"$interpreter" - "$logs" "$build/pytest.log" "$module" <<'EOF' || reports_status=$?
import os, re, sys

logs, output, module = sys.argv[1:]
ours = re.compile(re.escape(module) + "|_reader[.]cpython|/src/(core|python_boundary|tarvel|vantros)/")
# The dynamic loader's records of an object it loaded, which only thread-local
# storage holds (left out of the leak check above); the unwinder can take a
# word past the loader's frames for a frame in the module, which loads nothing.
loader = re.compile(r" in _dl_\w+ elf/dl-")
findings, ignored, tracer_crashes = [], [], []

for name in sorted(os.listdir(logs)):
    with open(os.path.join(logs, name), errors="replace") as f:
        text = f.read()
    if "LeakSanitizer has encountered a fatal error" in text and "ERROR: AddressSanitizer" not in text \
            and "runtime error" not in text:
        tracer_crashes.append(name)
        findings.append(f"{name}: LeakSanitizer could not run here (SANITIZE_LEAKS=0 turns it off)\n{text}")
    elif "ERROR: LeakSanitizer: detected memory leaks" in text and "runtime error" not in text \
            and "ERROR: AddressSanitizer" not in text:
        # Blocks of "Direct/Indirect leak of ..." followed by their stacks.
        leaks = re.findall(r"^(?:Direct|Indirect) leak of .*?(?=^\S|\Z)", text, re.M | re.S)
        module_leaks = [leak for leak in leaks if ours.search(leak) and not loader.search(leak)]
        if module_leaks:
            findings.append(f"{name}: leaks of the module's allocations:\n" + "\n".join(module_leaks))
        else:
            summary = re.search(r"SUMMARY: \w+Sanitizer: (.*)", text)
            ignored.append(f"{name}: {summary.group(1) if summary else f'{len(leaks)} leaks'}")
    else:
        findings.append(f"{name}:\n{text}")

with open(output, errors="replace") as f:
    for line in f:
        if re.search(r"runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|SUMMARY: \w+Sanitizer", line):
            findings.append(f"in the output of the run: {line.rstrip()}")

for item in ignored:
    print(f"ignored leak report, not the module's allocations: {item}")
for item in findings:
    print(f"!! sanitizer report {item}\n")
print(f"== sanitizer reports: {len(findings)}")
# 3: the only reports are crashes of LeakSanitizer's own tracer.
sys.exit(0 if not findings else 3 if len(findings) == len(tracer_crashes) else 1)
EOF


if [ "$reports_status" -eq 3 ] && [ "$attempt" -lt "$attempts" ]; then
  attempt=$((attempt + 1))
  echo "== LeakSanitizer's tracer crashed (not a finding); running the suite again, attempt $attempt of $attempts"
  continue
fi
break
done

if [ "$tests_status" -ne 0 ]; then
  echo "!! the test suite failed under the sanitizers (pytest exit status $tests_status)"
  exit 1
fi
exit "$reports_status"
