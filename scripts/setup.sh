#!/usr/bin/env bash
# Installs what a fresh machine lacks (codec development packages, Python
# build and test tools) and builds and installs the meridel package.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libdeflate-dev zstd)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" cmake ninja pytest zstandard
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
