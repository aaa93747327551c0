#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Let builds in other checkouts of the tree (CI clones it afresh) share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVO_SANITIZE=ON -DZELVO_BUILD_TESTS=ON -DZELVO_BUILD_BENCH=ON
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The Qt programs under test draw without OpenGL: Mesa's software renderer
# compiles code at run time whose allocations the leak checker cannot name
# (on some processors), which would fail every Qt test for a library's sake.
export QT_XCB_GL_INTEGRATION="${QT_XCB_GL_INTEGRATION:-none}"
# Trace rings of killed test processes hold memory until removed.
bash scripts/clean-trace-rings.sh
trap "bash '$PWD/scripts/clean-trace-rings.sh'" EXIT
cd build/test
ctest --output-on-failure -j "$jobs" --timeout 600
