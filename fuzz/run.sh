#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for
# SECONDS (default 60) on its seeds plus what earlier runs found. Fails on the
# first crash, leak, timeout or out-of-memory; the input that did it is left in
# build/fuzz/artifacts/TARGET/.
#
#   fuzz/run.sh                 every target for a minute (the CI smoke run)
#   fuzz/run.sh 3600 scan       one target for an hour
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(scan csv zip stream repair crop expanded check grown deflate64)

scripts/apt_missing.sh clang libclang-rt-14-dev
out=build/fuzz
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { CXX=clang++ cmake -S . -B "$out" -G Ninja -DMERIDEL_FUZZ=ON -DMERIDEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$out" -j2; } >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
rm -rf "$out/seeds"
python3 fuzz/make_seeds.py "$out/seeds" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
for t in "${targets[@]}"; do
  # A seed of the expanded target grows into a feed whose sanitized scan,
  # repair and crop take about half a minute: a hang still shows at twice that.
  unit=30
  [ "$t" = expanded ] && unit=90
  # A grown feed's sanitized check takes seconds when linear, minutes when not.
  [ "$t" = grown ] && unit=60
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t" "$out/seeds/$t"
  echo "fuzz $t: ${seconds}s"
  if ! "$out/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout="$unit" -rss_limit_mb=2048 -max_len=65536 \
       -dict=fuzz/gtfs.dict -artifact_prefix="$out/artifacts/$t/" -print_final_stats=1 \
       "$out/corpus/$t" "$out/seeds/$t" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz $t FAILED; inputs in $out/artifacts/$t/"
    exit 1
  fi
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" "$log" | tr '\n' ' '
  echo
done
