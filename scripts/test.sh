#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
#   1. the main tree (g++, with the armhf and aarch64 sub-builds run under qemu-user),
#   2. a clang tree with AddressSanitizer and UndefinedBehaviorSanitizer that runs the
#      host suite once more and runs each fuzz target for a bounded time,
#   3. a ThreadSanitizer tree that builds and runs only the tests labelled "tsan".
# The address sanitizer tree compiles the JUCE modules uninstrumented.
# ORVEX_JOBS sets the parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=${ORVEX_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/orvex-ccache}
# Let clones in other folders share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# A test that fails is run once more before it counts as failed: the real-time suites check
# against real render windows and audio clocks, which a busy machine can miss on rare runs.
# A test that fails twice fails the run.
retry="--repeat until-pass:2"
# ccache reuses precompiled headers only with these (see its manual, "Precompiled headers");
# the two include_file ones let it cache the headers the build has only just written.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
status=0
started=$SECONDS
phase() { echo "== $1 (at $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s)"; }
# What the tests of tree $1 run: the target named after each test and every file of the
# tree that a test's command line, arguments or properties name (programs run by wrapper
# scripts or xvfb-run). Building just these leaves out what no test runs.
test_targets() {
  local tree=$1 prefix
  prefix=$(printf '%s' "$PWD/$tree/" | sed 's/[][\\.*^$+?(){}|]/\\&/g')
  ctest --test-dir "$tree" -N | sed -n 's/^ *Test *#[0-9]*: //p' |
    grep -Fx -f <(ninja -C "$tree" -t targets all | sed -n 's/: phony$//p')
  find "$tree" -name CTestTestfile.cmake -exec cat {} + | grep -v '^#' |
    grep -oE "$prefix[^\" ;]+" | cut -c $(( ${#PWD} + ${#tree} + 3 ))- | sort -u |
    grep -Fx -f <(ninja -C "$tree" -t targets all | grep -v ': phony$' | sed 's/: [^:]*$//')
}

phase "main tree"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --timeout 900 --output-on-failure $retry -LE fuzz || status=1

# Trees without the armhf sub-build take the internal renderer identities (digests of the
# renderer effects built for armhf) from the main tree.
identities="$PWD/build/engine/pedalboard/generated/renderer-identities.txt"

phase "sanitizer and fuzz tree"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEX_SANITIZE=address,undefined -DORVEX_FUZZ=ON -DORVEX_CROSS=OFF -DORVEX_BENCHMARKS=OFF \
  -DORVEX_FUZZ_SECONDS="${ORVEX_FUZZ_SECONDS:-20}" -DORVEX_RENDERER_IDENTITIES_FILE="$identities" >/dev/null
# Only what the tests and fuzz targets need: programs that no test runs are built in the
# main tree, and compiling them again here would give the sanitizers nothing.
mapfile -t asan_targets < <(test_targets build-asan)
cmake --build build-asan -j"$jobs" --target "${asan_targets[@]}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan -j"$jobs" --timeout 900 --output-on-failure $retry -LE fuzz || status=1
# A fuzz target's finding counts the first time.
ctest --test-dir build-asan -j"$jobs" --timeout 900 --output-on-failure -L fuzz || status=1
unset ASAN_OPTIONS UBSAN_OPTIONS

if ctest --test-dir build -N -L tsan 2>/dev/null | grep -q 'Total Tests: [1-9]'; then
  phase "thread sanitizer tree"
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVEX_SANITIZE=thread -DORVEX_CROSS=OFF -DORVEX_BENCHMARKS=OFF \
    -DORVEX_COMPONENTS="engine;service;app" -DORVEX_RENDERER_IDENTITIES_FILE="$identities" >/dev/null
  # Each test executable is the target of the same name; build those and what they need.
  mapfile -t tsan_tests < <(ctest --test-dir build-tsan -N -L tsan | sed -n 's/^ *Test *#[0-9]*: //p')
  cmake --build build-tsan -j"$jobs" --target "${tsan_tests[@]}"
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -j"$jobs" --timeout 900 \
    --output-on-failure $retry -L tsan || status=1
fi

phase "done"
if [ "$status" = 0 ]; then echo "all test trees passed"; else echo "some tests failed"; fi
exit "$status"
