#!/usr/bin/env bash
# Builds the core and the C++ tests with clang, warnings as errors, and runs
# the tests: wheels for other platforms are built with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/apt_missing.sh clang
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { CXX=clang++ cmake -S . -B build/clang-tests -G Ninja -DMERIDEL_TESTS=ON -DMERIDEL_WERROR=ON \
         -DCMAKE_BUILD_TYPE=Release && cmake --build build/clang-tests -j2; } >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
build/clang-tests/meridel_tests
