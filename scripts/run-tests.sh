#!/usr/bin/env bash
# Every test of the project: the host suite, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the whole fault-injection
# sweep, the Release builds (g++ and clang at -O3), short fuzz runs, and the driver image booted on real
# firmware (QEMU with OVMF, three machines, each from disk and from three
# firmware images), and a real S3 suspend and resume of a Linux guest on the
# plain and SMM firmware images.
#
# The console shows each step and its result and ends with a summary table;
# the whole output of every step is kept in build/run-tests.log (or
# ULD_TEST_LOG). Every step runs even when an earlier one failed, so the
# table is complete; the script fails when any step failed.
#   ULD_FUZZ_SECONDS: seconds per fuzz target (default 15); each starts from
#   its seeds in tests/fuzz/corpus/<target>/. scripts/fuzz-long.sh runs them
#   long.
#   ULD_JOBS: build and test jobs (default: every core).
set -uo pipefail
cd "$(dirname "$0")/.."

log=${ULD_TEST_LOG:-build/run-tests.log}
mkdir -p "$(dirname "$log")"
: >"$log"
fuzz_seconds=${ULD_FUZZ_SECONDS:-15}
# Every core by default; ULD_JOBS caps it where other work shares the machine.
jobs=${ULD_JOBS:-$(nproc)}
started=$(date +%s)

rows=()     # name|result|passed|failed|notes
failed_steps=0

row() { rows+=("$1|$2|$3|$4|$5"); }

# Runs a command with its output in the log; on failure the log's last lines
# of it go to the console too.
logged() {
  local mark
  mark=$(wc -l <"$log")
  echo "\$ $*" >>"$log"
  local status=0
  "$@" >>"$log" 2>&1 || status=$?
  [[ $status -ne 0 ]] || return 0
  echo "   failed: $* (status $status); last lines of its output:"
  tail -n +"$((mark + 1))" "$log" | tail -n 25 | sed 's/^/   | /'
  return $status
}

# The row of a QEMU step from which no machine reported: skipped, with the
# script's own line that starts with $2, or FAILED. $1: the row's name, $3:
# the step's output.
no_machine_row() {
  local skipped
  skipped=$(grep -m1 "^$2" "$3" || true)
  if [[ -n $skipped ]]; then
    row "$1" skipped - - "$skipped"
  else
    row "$1" FAILED - - "no machine ran (see the log)"
  fi
}
step() { echo "== $1"; echo "== $1" >>"$log"; }

# ctest's own totals: "N% tests passed, F tests failed out of T".
ctest_row() {
  local name=$1 preset=$2 out passed failed total skipped
  out=$(mktemp)
  if ctest --preset "$preset" -j "$jobs" >"$out" 2>&1; then
    cat "$out" >>"$log"
    local result=ok
  else
    cat "$out" >>"$log"
    local result=FAILED
    failed_steps=$((failed_steps + 1))
    grep -E '^\s+[0-9]+ - ' "$out" | head -n 20 | sed 's/^/   | /'
  fi
  failed=$(sed -nE 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/p' "$out" | tail -n 1)
  total=$(sed -nE 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/p' "$out" | tail -n 1)
  skipped=$(grep -c '\*\*\*Skipped' "$out" || true)
  rm -f "$out"
  if [[ -z $total ]]; then
    row "$name" FAILED - - "ctest printed no totals"
    [[ $result == FAILED ]] || failed_steps=$((failed_steps + 1))
    return
  fi
  passed=$((total - failed - skipped))
  row "$name" "$result" "$passed" "$failed" "$skipped skipped"
  echo "   $passed passed, $failed failed, $skipped skipped"
}

build_preset() {
  logged cmake --preset "$1" && logged cmake --build --preset "$1" -j "$jobs"
}

step "dependencies"
if [[ $(id -u) -eq 0 ]]; then
  logged scripts/install-deps.sh --with-qemu || failed_steps=$((failed_steps + 1))
else
  logged scripts/install-deps.sh || true
fi

step "host build and tests"
if build_preset host; then
  ctest_row host host
else
  row host FAILED - - "build failed"
  failed_steps=$((failed_steps + 1))
fi

step "sanitizers (AddressSanitizer + UndefinedBehaviorSanitizer)"
if build_preset asan; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest_row sanitizers asan
else
  row sanitizers FAILED - - "build failed"
  failed_steps=$((failed_steps + 1))
fi

# The whole fault-injection sweep (the suites above ran a sample of it).
step "fault-injection sweep (every point)"
sweep_out=$(mktemp)
if scripts/fault-sweep.sh >"$sweep_out" 2>&1; then
  cat "$sweep_out" >>"$log"
  summary=$(grep '^fault sweep:' "$sweep_out" | tail -n 1)
  runs=$(sed -nE 's/.* ([0-9]+) runs.*/\1/p' <<<"$summary")
  points=$(sed -nE 's/^fault sweep: ([0-9]+) points.*/\1/p' <<<"$summary")
  seconds=$(sed -nE 's/.*findings, ([0-9.]+) s$/\1/p' <<<"$summary")
  row "fault sweep" ok "${runs:-?}" 0 "${points:-?} points, ${seconds:-?} s"
  echo "   $summary"
else
  cat "$sweep_out" >>"$log"
  failed_steps=$((failed_steps + 1))
  tail -n 20 "$sweep_out" | sed 's/^/   | /'
  row "fault sweep" FAILED - - "findings or a crash (build/fault-sweep.log)"
fi
rm -f "$sweep_out"

# Release builds: the optimisers warn where Debug does not. The tests run in
# the g++ build (seconds); clang's build is checked for warnings only.
step "Release build, g++ -O3"
if build_preset release; then
  ctest_row "release g++ -O3" release
else
  row "release g++ -O3" FAILED - - "build failed"
  failed_steps=$((failed_steps + 1))
fi
step "Release build, clang -O3"
if build_preset release-clang; then
  row "release clang -O3" ok - - "built, warning-free"
  echo "   built"
else
  row "release clang -O3" FAILED - - "build failed"
  failed_steps=$((failed_steps + 1))
fi

step "fuzz targets (${fuzz_seconds} s each)"
if build_preset fuzz; then
  found=0
  for f in build/fuzz/tests/*_fuzz; do
    [[ -x $f ]] || continue
    found=1
    name=$(basename "$f")
    corpus=()
    [[ -d tests/fuzz/corpus/$name ]] && corpus=("tests/fuzz/corpus/$name")
    out=$(mktemp)
    # New inputs go to a scratch directory, not into the seed corpus; a
    # crashing input is kept in build/fuzz-artifacts.
    work=$(mktemp -d)
    mkdir -p build/fuzz-artifacts
    # String-package sources are text files of some size; the other inputs
    # are records of a few hundred bytes (the seeds in tests/fuzz/corpus).
    max_len=1024
    [[ $name == strpkg_fuzz ]] && max_len=4096
    if "$f" -max_total_time="$fuzz_seconds" -max_len="$max_len" -artifact_prefix="build/fuzz-artifacts/$name-" \
      "$work" "${corpus[@]}" >"$out" 2>&1; then
      result=ok
    else
      result=FAILED
      failed_steps=$((failed_steps + 1))
      tail -n 15 "$out" | sed 's/^/   | /'
    fi
    cat "$out" >>"$log"
    runs=$(sed -nE 's/^Done ([0-9]+) runs in .*/\1/p' "$out" | tail -n 1)
    rm -rf "$out" "$work"
    if [[ $result == ok ]]; then
      row "fuzz $name" ok - - "${runs:-?} executions"
      echo "   $name: ${runs:-?} executions"
    else
      row "fuzz $name" FAILED - 1 "finding (input in build/fuzz-artifacts, output in the log)"
    fi
  done
  [[ $found -eq 1 ]] || row fuzz FAILED - - "no fuzz targets built"
else
  row fuzz FAILED - - "build failed"
  failed_steps=$((failed_steps + 1))
fi

step "real firmware (QEMU + OVMF)"
out=$(mktemp)
integration/run_ovmf.sh build/host/efi-build >"$out" 2>&1
ovmf_status=$?
cat "$out" >>"$log"
grep -E '^(KVM |FAIL: |image |machine |real-firmware )' "$out" | sed 's/^/   /'
machine_lines=$(grep -E '^machine [a-z]+: [0-9]+ passed, [0-9]+ failed' "$out" || true)
if [[ -n $machine_lines ]]; then
  while read -r _ m p _ f _ rest; do
    m=${m%:}
    r=ok
    [[ $f -eq 0 ]] || r=FAILED
    row "OVMF $m" "$r" "$p" "$f" "$(sed -nE 's/^\((.*); serial log.*/\1/p' <<<"$rest")"
  done <<<"$machine_lines"
else
  no_machine_row OVMF 'real-firmware test skipped' "$out"
fi
[[ $ovmf_status -eq 0 ]] || failed_steps=$((failed_steps + 1))
rm -f "$out"

step "real S3 suspend and resume (QEMU + OVMF, plain and SMM)"
out=$(mktemp)
integration/s3_roundtrip.sh build/host/efi-build >"$out" 2>&1
s3_status=$?
cat "$out" >>"$log"
grep -E '^s3 ' "$out" | cut -c1-160 | sed 's/^/   /'
s3_lines=$(grep -E '^s3 [a-z]+: (PASS|FAIL) ' "$out" || true)
if [[ -n $s3_lines ]]; then
  while read -r _ m verdict rest; do
    r=ok
    [[ $verdict == PASS ]] || r=FAILED
    row "S3 ${m%:}" "$r" - - "$(sed -nE 's/^\((.*)\).*/\1/p' <<<"${rest%%)*})")"
  done <<<"$s3_lines"
else
  no_machine_row S3 's3 round trip skipped' "$out"
fi
[[ $s3_status -eq 0 ]] || failed_steps=$((failed_steps + 1))
rm -f "$out"

elapsed=$(($(date +%s) - started))
{
  echo
  printf 'summary (%d min %02d s; full log: %s)\n' $((elapsed / 60)) $((elapsed % 60)) "$log"
  printf '%-28s %-8s %8s %8s  %s\n' step result passed failed notes
  for r in "${rows[@]}"; do
    IFS='|' read -r name result passed failed notes <<<"$r"
    printf '%-28s %-8s %8s %8s  %s\n' "$name" "$result" "$passed" "$failed" "$notes"
  done
} | tee -a "$log"

if [[ $failed_steps -ne 0 ]]; then
  echo "FAILED: $failed_steps step(s) failed"
  exit 1
fi
echo "all steps passed"
