#!/usr/bin/env bash
# Fuzzes each libFuzzer target (fuzz/*_fuzz.cpp) for a given time, all targets
# at once, one process each, in the fuzz preset (clang, ASan + UBSan).
#   scripts/fuzz.sh [SECONDS [TARGET...]]     (default: 600 seconds, every target)
#   JOBS=N scripts/fuzz.sh ...                (build with N jobs; default: at most 4)
# Each target starts from its seed corpus (fuzz/corpus/TARGET, read only) and
# grows a working corpus in build/fuzz/corpus/TARGET that later runs go on from.
# A finding (crash, leak, sanitizer report, hang over 10 s, memory over 2 GiB)
# is written to build/fuzz/findings/TARGET/; the script then exits non-zero.
# To keep a finding as a regression test, copy it (minimised with
# `build/fuzz/fuzz/TARGET_fuzzer -minimize_crash=1 -runs=10000 FILE`) into
# fuzz/corpus/TARGET/ once it is fixed: the test suite replays every corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do t=$(basename "$source" _fuzz.cpp); targets+=("$t"); done
fi

cmake --preset fuzz >/dev/null
# JOBS: how many compilers at once (default: the processors, at most 4, for
# the machine may be shared).
jobs=${JOBS:-$(n=$(nproc 2>/dev/null || echo 2); echo $((n < 4 ? n : 4)))}
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]/%/_fuzzer}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
out=build/fuzz
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/findings/$t"
  echo "=== $t: fuzzing for ${seconds}s (log: $out/$t.log)"
  "$out/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$t/" "$out/corpus/$t" "fuzz/corpus/$t" >"$out/$t.log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if ! wait "${pids[$i]}"; then failed+=("$t"); fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
  rate=$(grep -o 'exec/s: [0-9]*' "$out/$t.log" | tail -1 | cut -d' ' -f2)
  echo "$t: ${runs:-?} runs, ${rate:-?} exec/s"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "FINDINGS in: ${failed[*]} (see $out/findings/ and the logs)"
  exit 1
fi
echo "No finding in ${seconds}s: ${targets[*]}"
