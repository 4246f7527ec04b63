#!/usr/bin/env bash
# Installs what is needed (scripts/setup.sh --test, which compiles the core
# once, for the package and the C++ tests alike), then runs the C++ unit tests
# and every Python test of the package and its command line, real feeds
# included when present. The deeper matrix (clang, the sanitizers, the
# publishable wheel, fuzzing) is scripts/deep_tests.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each step says when it starts, in minutes since the run began.
step() { echo "test: $1 (at $((SECONDS / 60)) min)"; }
step "installing and building"
scripts/setup.sh --test
venv="${VIRTUAL_ENV:-$PWD/.venv}"
export PATH="$venv/bin:$PATH"

step "the C++ unit tests"
build/package/meridel_tests
# The timing tool reports a malformed archive instead of failing on it.
junk=$(mktemp)
trap 'rm -f "$junk"' EXIT
printf 'PK\005\006 not an archive' >"$junk"
[[ $(build/package/phase_times "$junk") == *"unreadable archive"* ]]

step "the Python tests"
python -m pytest -q --durations=15 tests/python
step "done"
