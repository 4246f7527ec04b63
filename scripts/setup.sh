#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks and builds meridel into a virtual
# environment: the active one ($VIRTUAL_ENV), else .venv in this checkout. The
# system Python is never installed into (Debian marks it externally managed).
#   scripts/setup.sh          the package and its command
#   scripts/setup.sh --test   also the test tools, 7z and headless Chromium, and
#                             the C++ tests and timing tools in the package's
#                             build (build/package), so the core is compiled once
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=0
[ "${1:-}" = "--test" ] && with_tests=1

packages=(g++ python3-venv python3-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libdeflate-dev)
# 7z writes the Deflate64 and PPMd fixtures; libarchive13 reads PPMd (loaded at run time, never linked).
[ $with_tests = 1 ] && packages+=(doctest-dev chromium p7zip-full libarchive13)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

venv="${VIRTUAL_ENV:-$PWD/.venv}"
if [ ! -x "$venv/bin/python" ]; then
  echo "setup: creating the virtual environment $venv"
  python3 -m venv "$venv"
fi
python="$venv/bin/python"
pip=("$python" -m pip --disable-pip-version-check)

echo "setup: installing the build tools into $venv"
"${pip[@]}" install -q "scikit-build-core>=0.10" cmake ninja
target="."
build_options=()
if [ $with_tests = 1 ]; then
  target=".[test]"
  build_options=(-C cmake.define.MERIDEL_TESTS=ON -C cmake.define.MERIDEL_BENCH=ON -C cmake.define.MERIDEL_WERROR=ON)
fi

# The build's own output goes to a log; its progress lines are shown as it goes.
mkdir -p build
log=build/install.log
echo "setup: building meridel (full output in $log)"
set +e
"${pip[@]}" install -v --no-build-isolation "${build_options[@]}" "$target" 2>&1 | tee "$log" |
  grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] |install the Debian package|^Successfully installed' |
  sed -u -E 's#^ *(\[[0-9]+/[0-9]+\]) [A-Za-z ]+ (CXX|C)? ?(object|static library|shared module|module)? ?.*/(core|module)/([^ ]+)\.o$#\1 \4/\5#; s#^ *##'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  grep -q 'install the Debian package' "$log" || tail -n 40 "$log" >&2
  echo "setup: the build failed; see $log" >&2
  exit "$status"
fi
echo "setup: done; run the command as $venv/bin/meridel (or activate $venv)"
