#!/usr/bin/env bash
# Installs what is needed, then runs every test: the C++ unit tests and the
# Python tests of the module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/cpp-tests -G Ninja -DMERIDEL_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp-tests >/dev/null
build/cpp-tests/meridel_tests
python3 -m pytest -q tests/python
