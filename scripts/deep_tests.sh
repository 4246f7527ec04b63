#!/usr/bin/env bash
# What scripts/test.sh leaves out, for CI and before a release: the C++ unit
# tests built with clang, every budget through scan, repair and crop under the
# sanitizers, the publishable wheel and its tests, and a run of every fuzz
# target. Run scripts/test.sh (or scripts/setup.sh --test) first.
#   scripts/deep_tests.sh              all of it, fuzzing each target FUZZ_SECONDS (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "deep: $1 (at $((SECONDS / 60)) min)"; }
venv="${VIRTUAL_ENV:-$PWD/.venv}"
[ -x "$venv/bin/python" ] || scripts/setup.sh --test
export PATH="$venv/bin:$PATH"

step "the C++ unit tests built with clang"
scripts/clang_tests.sh
step "every budget through scan, repair and crop under AddressSanitizer and ThreadSanitizer"
scripts/sanitizer_matrix.sh
step "the publishable wheel"
MERIDEL_WHEEL="$(scripts/build_wheel.sh | tail -n 1)"
export MERIDEL_WHEEL
step "the wheel's tests and the budget matrix on the large real feeds"
MERIDEL_DEEP_TESTS=1 python -m pytest -q tests/python/test_wheel.py tests/python/test_budget_matrix.py -k "wheel or large_real"
# `fuzz/run.sh SECONDS [TARGET...]` runs longer.
step "fuzzing each target for ${FUZZ_SECONDS:-30} s"
fuzz/run.sh "${FUZZ_SECONDS:-30}"
step "done"
