#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
#   1. the main tree (g++, with the armhf and aarch64 sub-builds run under qemu-user): the
#      product and every suite that the next tree does not run in full,
#   2. a clang tree with AddressSanitizer and UndefinedBehaviorSanitizer that runs the
#      tests labelled "asan" (all but most of the desktop application's) and runs each
#      fuzz target for a bounded time,
#   3. a ThreadSanitizer tree that builds and runs only the tests labelled "tsan".
# Each tree treats a warning in the project's own sources as an error (ORVEX_WARNINGS_AS_ERRORS).
# The address sanitizer tree links the JUCE modules the main tree compiled (uninstrumented).
# ORVEX_JOBS sets the parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=${ORVEX_JOBS:-$(nproc)}
. scripts/ccache_env.sh
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
status=0
started=$SECONDS
phase() { echo "== $1 (at $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s)"; }
# What the tests of tree $1 with a label matching $2 run (see scripts/ci_plan.py).
test_targets() {
  python3 scripts/ci_plan.py needed "$1" "$2" /dev/stdout
}
# Builds tree $1's targets $2... at the lowest priority in the background, while the tests
# of the tree before run: they take only the processor time those tests leave idle (tests
# that wait on sockets, timers and audio clocks). Its output goes to $1/build.log.
background_build() {
  local tree=$1; shift
  nice -n 19 cmake --build "$tree" -j"$jobs" --target "$@" >"$tree/build.log" 2>&1 &
  background=$!
}
# Once the tests it yielded to are done, the build and every process below it go back to
# the normal priority (only root may raise it; others keep the low one).
raise_background_build() {
  local pids=$background p
  while [ -n "$pids" ]; do
    renice -n 0 -p $pids >/dev/null 2>&1 || return 0
    pids=$(for p in $pids; do pgrep -P "$p" || true; done)
  done
}
# Runs the tests of tree $1 (ctest options follow). Only a failed test labelled "realtime"
# is run once more before it counts: those suites check against real render windows and
# audio clocks, which a busy machine can miss on rare runs (the address sanitizer's slower
# code misses them more often). Any other failure counts the first time, and so does any
# run in which a sanitizer reported something: a finding reported once is a finding. Each
# rerun is listed in the summary at the end.
reruns=()
run_tests() {
  local tree=$1; shift
  ctest --test-dir "$tree" "$@" && return 0
  local log="$tree/Testing/Temporary/LastTestsFailed.log" failed=() realtime=() again=() t counted=0
  [ -s "$log" ] || return 1
  if grep -qE 'ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|WARNING: ThreadSanitizer|runtime error:' \
      "$tree/Testing/Temporary/LastTest.log" 2>/dev/null; then
    return 1
  fi
  mapfile -t failed < <(cut -d: -f2- "$log")
  mapfile -t realtime < <(ctest --test-dir "$tree" -N -L '^realtime$' | sed -n 's/^ *Test *#[0-9]*: //p')
  for t in "${failed[@]}"; do
    if printf '%s\n' "${realtime[@]}" | grep -qxF -- "$t"; then again+=("$t"); else counted=1; fi
  done
  for t in "${again[@]}"; do
    echo "== rerunning $t (realtime)"
    if ctest --test-dir "$tree" --timeout 900 --output-on-failure -R "^$(printf '%s' "$t" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$"; then
      reruns+=("$tree: $t failed, then passed on its rerun")
    else
      reruns+=("$tree: $t failed, and failed again on its rerun")
      counted=1
    fi
  done
  return "$counted"
}
finish_background_build() {
  local tree=$1
  raise_background_build
  if ! wait "$background"; then
    tail -n 60 "$tree/build.log"
    echo "building $tree failed"
    exit 1
  fi
}

phase "main tree"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_WARNINGS_AS_ERRORS=ON >/dev/null
# What the sanitizer trees take from the main tree comes first: the JUCE modules library and
# the internal renderer identities (digests of the renderer effects of the armhf sub-build).
# Then the address sanitizer tree builds at the lowest priority while the main tree builds
# and tests: it takes only the processor time they leave idle (a build's single-threaded
# steps, tests that wait on sockets, timers and audio clocks).
cmake --build build -j"$jobs" --target orvex_juce orvex_renderer_identities
identities="$PWD/build/engine/pedalboard/generated/renderer-identities.txt"

CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEX_SANITIZE=address,undefined -DORVEX_FUZZ=ON -DORVEX_CROSS=OFF -DORVEX_BENCHMARKS=OFF \
  -DORVEX_WARNINGS_AS_ERRORS=ON -DORVEX_FUZZ_SECONDS="${ORVEX_FUZZ_SECONDS:-20}" \
  -DORVEX_RENDERER_IDENTITIES_FILE="$identities" \
  -DORVEX_JUCE_LIBRARY="$PWD/build/app/juce/liborvex_juce.a" >/dev/null
# Each fuzz target runs for a share of a wall-clock budget (ORVEX_FUZZ_BUDGET seconds, 150 by
# default, spread over the jobs), between 4 and 20 seconds; ORVEX_FUZZ_SECONDS fixes it.
if [ -z "${ORVEX_FUZZ_SECONDS:-}" ]; then
  fuzzers=$(ctest --test-dir build-asan -N -L '^fuzz$' | sed -n 's/^Total Tests: //p')
  fuzz_seconds=$(( ${ORVEX_FUZZ_BUDGET:-150} * jobs / (${fuzzers:-0} > 0 ? ${fuzzers:-0} : 1) ))
  fuzz_seconds=$(( fuzz_seconds < 4 ? 4 : fuzz_seconds > 20 ? 20 : fuzz_seconds ))
  cmake -S . -B build-asan -DORVEX_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
  echo "fuzz targets: ${fuzzers:-0}, ${fuzz_seconds} s each"
fi
# Only what its tests and fuzz targets need: programs that no test runs are built in the
# main tree, and compiling them again here would give the sanitizers nothing.
mapfile -t asan_targets < <(test_targets build-asan '^(asan|fuzz)$')
background_build build-asan "${asan_targets[@]}"

# The unit suites that the sanitizer tree runs in full run there only; the main tree builds
# and runs the rest: the application's suites, the real-time ones, those that run the cross
# sub-builds' programs, the sub-builds' own and any the sanitizer tree leaves out (see the
# script). ORVEX_MAIN_TREE_ALL=1 builds and runs everything here too.
main_targets=()
if [ "${ORVEX_MAIN_TREE_ALL:-0}" != 1 ]; then
  python3 scripts/ci_plan.py targets build build/main-targets.txt build-asan
  mapfile -t main_targets < build/main-targets.txt
  main_targets=(--target "${main_targets[@]}")
fi
cmake --build build -j"$jobs" "${main_targets[@]}"
main_tests=()
if [ "${ORVEX_MAIN_TREE_ALL:-0}" != 1 ]; then
  # After the build, which adds the sub-builds' suites to the tree's list.
  python3 scripts/ci_plan.py tests build build/main-tests.txt build-asan
  main_tests=(-I "$(cat build/main-tests.txt)")
fi
run_tests build -j"$jobs" --timeout 900 --output-on-failure -LE fuzz "${main_tests[@]}" || status=1

phase "sanitizer and fuzz tree"
finish_background_build build-asan
tsan=false
if ctest --test-dir build -N -L tsan 2>/dev/null | grep -q 'Total Tests: [1-9]'; then
  tsan=true
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVEX_SANITIZE=thread -DORVEX_CROSS=OFF -DORVEX_BENCHMARKS=OFF -DORVEX_WARNINGS_AS_ERRORS=ON \
    -DORVEX_COMPONENTS="engine;service;app" -DORVEX_RENDERER_IDENTITIES_FILE="$identities" >/dev/null
  mapfile -t tsan_targets < <(test_targets build-tsan '^tsan$')
  background_build build-tsan "${tsan_targets[@]}"
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_tests build-asan -j"$jobs" --timeout 900 --output-on-failure -L '^asan$' || status=1
# A fuzz target's finding counts the first time.
ctest --test-dir build-asan -j"$jobs" --timeout 900 --output-on-failure -L '^fuzz$' || status=1
unset ASAN_OPTIONS UBSAN_OPTIONS

if $tsan; then
  phase "thread sanitizer tree"
  finish_background_build build-tsan
  # Its real-time suites get the same one rerun as in the other trees; a race it reports
  # counts the first time (run_tests).
  export TSAN_OPTIONS=halt_on_error=1
  run_tests build-tsan -j"$jobs" --timeout 900 --output-on-failure -L '^tsan$' || status=1
  unset TSAN_OPTIONS
fi

phase "done"
if [ ${#reruns[@]} -gt 0 ]; then
  echo "reruns of real-time suites:"
  printf '  %s\n' "${reruns[@]}"
else
  echo "reruns of real-time suites: none"
fi
if [ "$status" = 0 ]; then echo "all test trees passed"; else echo "some tests failed"; fi
exit "$status"
