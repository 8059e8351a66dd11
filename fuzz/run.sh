#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# over a copy of its seed corpus for a bounded time.  Exits non-zero when any
# target finds a crash, hang, leak or sanitizer report; the failing inputs are
# kept and their paths printed.
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_JOBS      targets run at once (default: the number of CPUs)
#   FUZZ_BUILD_DIR build directory (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
dir=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(node_page slotted_page namedb_page boot_super log_meta store_image dump_image print_block
  old_formats vmd_wire)

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKRG_FUZZ=ON -DKRG_BENCH=OFF >/dev/null
cmake --build "$dir" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d /tmp/krgfuzz-run.XXXXXX)
run_one() {
  local t=$1
  cp -r "fuzz/corpus/$t" "$work/$t"
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$dir/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$t-" "$work/$t" >"$work/$t.log" 2>&1 &&
    echo 0 >"$work/$t.rc" || echo 1 >"$work/$t.rc"
}

for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_one "$t" &
done
wait

failed=0
printf '%-14s %12s  %s\n' target executions result
for t in "${targets[@]}"; do
  result=ok
  [[ $(cat "$work/$t.rc" 2>/dev/null) == 0 ]] || result=FINDING
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
  printf '%-14s %12s  %s\n' "$t" "${execs:-?}" "$result"
  if [[ $result != ok ]]; then
    failed=1
    tail -n 60 "$work/$t.log" >&2
    ls "$work/$t"-* 2>/dev/null >&2 || true
  fi
done
if ((failed)); then
  echo "fuzz: findings kept in $work" >&2
  exit 1
fi
rm -rf "$work"
