#!/bin/bash
# Long fuzz campaigns with ASan and UBSan: builds tests/fuzz with clang and
# libFuzzer into build-fuzz/, then runs every harness (or the ones named) side by
# side, each from its seeds plus what earlier campaigns kept in fuzz-corpus/NAME.
# Inputs that crash are saved as fuzz-findings/NAME/crash-*; replay one with the
# ordinary build: build/tests/fuzz/NAME fuzz-findings/NAME/crash-…
#
#   scripts/fuzz.sh [-t SECONDS] [-n RUNS] [-w WORKERS] [NAME…]
#
# -t: time per harness (default 3600); -n: executions per worker (default no
# bound, -t decides); -w: workers per harness (default 2). Prints each harness's
# executions and findings at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=3600 runs=-1 workers=2
while getopts "t:n:w:" option; do
  case $option in
    t) seconds=$OPTARG ;;
    n) runs=$OPTARG ;;
    w) workers=$OPTARG ;;
    *) sed -n '2,13p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

bash scripts/install-deps.sh build fuzz
build=$root/build-fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DBRINVALE_FUZZ=ON >/dev/null
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  mapfile -t harnesses < <(sed -n 's/^brinvale_add_fuzzer(\([a-z0-9_]*\) .*/\1/p' tests/fuzz/CMakeLists.txt)
fi
cmake --build "$build" -j"${BRINVALE_JOBS:-6}" --target "${harnesses[@]}"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for name in "${harnesses[@]}"; do
  corpus=$root/fuzz-corpus/$name findings=$root/fuzz-findings/$name logs=$root/fuzz-logs/$name
  mkdir -p "$corpus" "$findings" "$logs"
  rm -f "$logs"/*.log
  (
    cd "$logs"
    BRINVALE_FUZZ_SEEDS=$corpus "$build/tests/fuzz/$name" -workers="$workers" -jobs="$workers" \
      -max_total_time="$seconds" -runs="$runs" -rss_limit_mb=2048 -timeout=20 -max_len=1048576 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$logs/campaign.out" 2>&1 || true
  ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

printf '%-28s %14s %9s\n' harness executions findings
for name in "${harnesses[@]}"; do
  executions=$(cat "$root/fuzz-logs/$name"/fuzz-*.log 2>/dev/null | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s+=$1} END {print s+0}')
  findings=$(find "$root/fuzz-findings/$name" -type f | wc -l)
  printf '%-28s %14s %9s\n' "$name" "$executions" "$findings"
done
