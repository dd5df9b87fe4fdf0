#!/bin/sh
# Configures a small project with this tree's CTest settings in a folder whose path has a
# space and runs its suite: ctest must run the pre-test command and then the tests.
# Arguments: the source tree, cmake, ctest.
set -eu
src=$1 cmake=$2 ctest=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex spaced.XXXXXX")
trap 'rm -rf "$work"' EXIT
root="$work/clone here"
mkdir -p "$root/cmake/testing"
cp "$src/cmake/testing/CTestCustom.cmake.in" "$src/cmake/testing/test_users.sh" "$root/cmake/testing/"
cat >"$root/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(spaced NONE)
enable_testing()
configure_file(cmake/testing/CTestCustom.cmake.in "${CMAKE_BINARY_DIR}/CTestCustom.cmake" @ONLY)
add_test(NAME ran COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_BINARY_DIR}/ran")
CMAKE
"$cmake" -S "$root" -B "$root/build" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
if ! (cd "$root/build" && "$ctest" --output-on-failure) >"$work/ctest.log" 2>&1; then
  cat "$work/ctest.log"
  echo "ctest failed from a path with a space"
  exit 1
fi
if grep -q 'Problem running command' "$work/ctest.log" || [ ! -e "$root/build/ran" ]; then
  cat "$work/ctest.log"
  echo "ctest did not run the suite from a path with a space"
  exit 1
fi
echo "ctest ran the pre-test command and the suite from \"$root\""
