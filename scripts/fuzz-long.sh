#!/usr/bin/env bash
# Long fuzz runs: every libFuzzer target of build/fuzz (or the ones named),
# each until it has run ULD_FUZZ_RUNS inputs (default 10 million) or for
# ULD_FUZZ_MAX_SECONDS (default 4 h), at most ULD_FUZZ_PARALLEL targets at
# once (default 4, never more: one core each). Every target starts from its
# seeds in tests/fuzz/corpus/<target>/ and keeps what it learns in
# build/fuzz-corpus/<target>/, so a second run goes on from there; a crashing
# input lands in build/fuzz-artifacts/. Each target's output is in
# build/fuzz-logs/<target>.log; the script ends with one line per target:
# executions, seconds, and whether it found something.
#   scripts/fuzz-long.sh [target...]     e.g. scripts/fuzz-long.sh print_fuzz
set -uo pipefail
cd "$(dirname "$0")/.."

runs=${ULD_FUZZ_RUNS:-10000000}
max_seconds=${ULD_FUZZ_MAX_SECONDS:-14400}
parallel=${ULD_FUZZ_PARALLEL:-4}
((parallel > 4)) && parallel=4
((parallel < 1)) && parallel=1

if [[ ${ULD_FUZZ_NO_BUILD:-0} != 1 ]]; then
  cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j 6 >/dev/null || {
    echo "the fuzz build failed" >&2
    exit 1
  }
fi

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for f in build/fuzz/tests/*_fuzz; do
    [[ -x $f ]] && targets+=("$(basename "$f")")
  done
fi
[[ ${#targets[@]} -gt 0 ]] || {
  echo "no fuzz targets in build/fuzz/tests" >&2
  exit 1
}
mkdir -p build/fuzz-logs build/fuzz-artifacts

# The string-package sources are text files of some size; the other inputs
# are records of a few hundred bytes.
max_len() { [[ $1 == strpkg_fuzz ]] && echo 4096 || echo 1024; }

run_one() {
  local name=$1 work=build/fuzz-corpus/$1 log=build/fuzz-logs/$1.log
  mkdir -p "$work"
  local seeds=()
  [[ -d tests/fuzz/corpus/$name ]] && seeds=("tests/fuzz/corpus/$name")
  local started=$SECONDS status=0
  "build/fuzz/tests/$name" -runs="$runs" -max_total_time="$max_seconds" -max_len="$(max_len "$name")" \
    -print_final_stats=1 -artifact_prefix="build/fuzz-artifacts/$name-" "$work" "${seeds[@]}" >"$log" 2>&1 ||
    status=$?
  local done_runs
  done_runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  local verdict="nothing found"
  [[ $status -eq 0 ]] || verdict="FOUND (status $status, see $log)"
  printf '%-22s %12s executions %7d s  %s\n' "$name" "${done_runs:-?}" $((SECONDS - started)) "$verdict" \
    >"build/fuzz-logs/$name.result"
}

pids=()
for name in "${targets[@]}"; do
  [[ -x build/fuzz/tests/$name ]] || {
    echo "no such target: $name" >&2
    exit 1
  }
  while (($(jobs -rp | wc -l) >= parallel)); do
    wait -n
  done
  echo "started $name"
  run_one "$name" &
  pids+=($!)
done
wait

failed=0
for name in "${targets[@]}"; do
  cat "build/fuzz-logs/$name.result"
  grep -q FOUND "build/fuzz-logs/$name.result" && failed=1
done
exit $failed
