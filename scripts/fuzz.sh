#!/usr/bin/env bash
# Builds the libFuzzer targets of the C++ core (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS seconds (default 60):
#
#     bash scripts/fuzz.sh [SECONDS]
#
# fuzz_plot_file feeds arbitrary bytes as a plot file (and a field width)
# through the reader, once as they are and once more (plot_file_huge_size)
# with the reader told that the file has 2^63 - 1 bytes, which must change
# nothing; fuzz_incremental_read feeds them to the incremental reader in
# pieces cut where the input says and checks the outcome against the read
# of the whole file; fuzz_field_number feeds arbitrary bytes as one field
# and checks every value against glibc's strtof. Each target starts from a
# copy of its seed corpus in fuzz/corpus/ (the repository's corpus is never
# written to) and runs in one process. Installs Debian's clang and
# libclang-rt-14-dev when they are missing. Builds in build/fuzz; the
# working corpora, logs and any crash inputs stay under build/fuzz/run.
# Exits non-zero when any target reports a finding (a crash, a leak,
# undefined behaviour, a wrong result or a timeout); the input that caused
# it is saved as build/fuzz/run/<target>/artifacts/crash-* (or leak-*,
# timeout-*), and `build/fuzz/fuzz/<target> FILE` replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS]   (whole seconds per target, default 60)" >&2
  exit 2
fi

if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "ok installed"; then
  echo "== installing clang and libclang-rt-14-dev"
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi

build=build/fuzz
echo "== building the fuzz targets in $build"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DTARVEL_BUILD_FUZZERS=ON >/dev/null
cmake --build "$build" --target fuzz_plot_file fuzz_incremental_read fuzz_field_number -j "$(nproc)" >/dev/null

# Per target: extra libFuzzer options and the dictionary. Plot files may be
# longer than the reader's 8192-byte buffer.
declare -A options=(
  [plot_file]="-max_len=20000"
  [incremental_read]="-max_len=20000"
  [field_number]="-max_len=4096"
)
declare -A dictionaries=(
  [plot_file]=fuzz/plot_file.dict
  [incremental_read]=fuzz/plot_file.dict
  [field_number]=fuzz/field_number.dict
)

status=0
summary=""
for name in plot_file plot_file_huge_size incremental_read field_number; do
  target=${name%_huge_size}
  size=""
  [ "$name" = "$target" ] || size=9223372036854775807  # 2^63 - 1
  run="$build/run/$name"
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  cp fuzz/corpus/"$target"/* "$run/corpus/"
  # LeakSanitizer's tracer, which libFuzzer's leak checks use, now and then
  # crashes by itself ("Tracer caught signal ... LeakSanitizer has
  # encountered a fatal error"), a known intermittent fault of the runtime:
  # such a run is repeated once, on the corpus grown so far.
  for attempt in 1 2; do
    echo "== fuzz_$target${size:+ with a reported file size of $size bytes} for ${seconds}s"
    set +e
    FUZZ_REPORTED_FILE_SIZE=$size ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
      "$build/fuzz/fuzz_$target" ${options[$target]} -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -dict="${dictionaries[$target]}" -print_final_stats=1 -artifact_prefix="$run/artifacts/" "$run/corpus" \
      >"$run/log" 2>&1
    rc=$?
    set -e
    if [ "$rc" -ne 0 ] && [ "$attempt" = 1 ] && grep -q "^Tracer caught signal" "$run/log" \
        && grep -q "LeakSanitizer has encountered a fatal error" "$run/log" \
        && ! grep -q -E "ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer: detected" "$run/log"; then
      echo "== fuzz_$name: LeakSanitizer's tracer crashed (not a finding); running it again"
      rm -rf "$run/artifacts" && mkdir -p "$run/artifacts"
      continue
    fi
    break
  done
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log")
  units=$(sed -n 's/^stat::new_units_added: *//p' "$run/log")
  artifacts=$(ls -A "$run/artifacts")
  if [ "$rc" -ne 0 ] || [ -n "$artifacts" ] || [ -z "$runs" ]; then
    status=1
    echo "!! fuzz_$name: FINDING (exit status $rc)"
    grep -v -E '^#[0-9]+|^	NEW_FUNC|^"' "$run/log" | tail -n 80
    [ -z "$artifacts" ] || echo "!! input saved: $(cd "$run/artifacts" && ls -d "$PWD"/*)"
    summary+="fuzz_$name: FINDING after ${runs:-?} runs"$'\n'
  else
    grep -E '^Done [0-9]+ runs' "$run/log" || true
    summary+="fuzz_$name: ${runs} runs in ${seconds}s, ${units} new corpus units, no finding"$'\n'
  fi
done

echo "== summary"
printf '%s' "$summary"
exit "$status"
