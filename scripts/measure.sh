#!/usr/bin/env bash
# What users pay for, measured rather than timed in tests, in a Release build
# (build/measure, clang):
#   1. the driver image's size by section (llvm-readobj);
#   2. instructions of the driver module's own code, not the simulation's
#      (callgrind, only while DriverEntryPoint or LaunchPackage runs, and
#      without the TSC calibration wait), for the image entry and for one
#      LaunchPackage; instruction counts repeat on any machine load;
#   2b. the PCD calls of the image entry, with nothing remembered and with
#      the part remembered;
#   3. the print engine against snprintf (Google Benchmark, same run);
#   4. LaunchPackage of a 16 MiB package: the driver's copies of it and its
#      time against the volume write alone (Google Benchmark).
# Targets: image <= 40 KiB, code <= 16 KiB; entry <= 100,000 instructions;
# print >= 2x snprintf; no copy beyond the volume's write, <= 1.1x its time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/measure
# The function the calibration wait runs in; its instructions are left out.
readonly CALIBRATION_WAIT=${ULD_CALIBRATION_WAIT:-'MeasureTscFrequency*'}

for tool in valgrind llvm-readobj python3 clang++; do
  command -v "$tool" >/dev/null || { echo "measure.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

echo "== building $build (Release, clang)" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DULD_BENCH=ON -DULD_WITH_EFI_IMAGE=ON >/dev/null
cmake --build "$build" -j 6 --target board_sim uld_bench uld_efi_images >&2

efi=$build/efi-build/efi/UpdateLaunchDxe.efi
echo "== 1. image size: $efi"
size=$(stat -c %s "$efi")
echo "  file: $size bytes ($((size / 1024)).$(((size % 1024) * 10 / 1024)) KiB)"
llvm-readobj --file-headers --sections "$efi" | awk '
  function hex(s,   i, c, v) { v = 0; s = tolower(substr(s, 3));
    for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)) - 1; v = v * 16 + c } return v }
  /SectionAlignment:/ { printf "  section alignment %s, ", $2 }
  /FileAlignment:/ { printf "file alignment %s\n", $2 }
  /Name: \./ { name = $2 }
  /VirtualSize:/ { vsize = hex($2) }
  /RawDataSize:/ { printf "  %-8s %6d bytes in memory (%5.1f KiB), %6d in the file\n", name, vsize, vsize / 1024, $2 }'

echo "== 2. driver-only instructions (callgrind)"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
sim=$build/tools/board_sim/board_sim
profile() {  # name, toggle function, highest accepted exit status, board_sim arguments...
  local name=$1 toggle=$2 accept=$3 status=0
  shift 3
  # A toggle flips collection: the calibration wait turns it off only inside
  # the entry; anywhere else (the entry before a launch) it would turn it on.
  local toggles=(--toggle-collect="$toggle")
  [[ $toggle == DriverEntryPoint* ]] && toggles+=(--toggle-collect="$CALIBRATION_WAIT")
  valgrind --tool=callgrind --callgrind-out-file="$out/$name.out" --collect-atstart=no \
    "${toggles[@]}" "$sim" --quiet "$@" >"$out/$name.txt" 2>"$out/$name.log" ||
    status=$?
  if ((status > accept)); then
    echo "  board_sim failed under callgrind:"
    cat "$out/$name.txt" "$out/$name.log"
    return 1
  fi
  echo "  $name:"
  # The driver runs from private copies /tmp/uld-image-*.so of its module.
  python3 scripts/cg_object_cost.py "$out/$name.out" uld-image- | sed 's/^/    /'
}
profile "image entry (DriverEntryPoint)" 'DriverEntryPoint*' 0
profile "one LaunchPackage (sample package, 1 KiB)" 'LaunchPackage*' 0 launch
# 16 MiB that are no image: written, then refused by LoadImage (exit 1). The
# driver's own count beside the 1 KiB one shows whether it touches the bytes.
head -c 16777216 /dev/zero >"$out/package16.bin"
profile "one LaunchPackage (16 MiB, refused by LoadImage)" 'LaunchPackage*' 1 --package "$out/package16.bin" launch

echo "== 2b. PCD calls of the image entry (each token confirmed with GetNextToken first)"
# The stock board boots with nothing remembered; the second board remembers
# its part (token 2), so the remembered token is confirmed and tried alone.
python3 - "$out/remembered.json" <<'PY'
import json, sys
board = json.load(open("boards/two_candidates.json"))
board["hardware"]["pcd"]["selected_token"] = 2
json.dump(board, open(sys.argv[1], "w"))
PY
for board in stock "$out/remembered.json"; do
  args=()
  [[ $board != stock ]] && args=(--board "$board")
  "$sim" --quiet "${args[@]}" --trace "$out/pcd.jsonl" >/dev/null
  python3 - "$out/pcd.jsonl" "$([[ $board == stock ]] && echo 'stock board' || echo 'part remembered')" <<'PY'
import collections, json, sys
calls = collections.Counter()
for line in open(sys.argv[1]):
    call = json.loads(line).get("call", "")
    if call.startswith(("PCD.", "EfiPcd.")):
        calls[call] += 1
print("  %s: %d PCD calls (%s)" % (sys.argv[2], sum(calls.values()),
      ", ".join("%s %d" % (name, n) for name, n in sorted(calls.items()))))
PY
done

if [[ -x $build/tests/uld_bench ]]; then
  echo "== 3. print engine against snprintf (Google Benchmark)"
  # Medians of five runs: the machine may be shared.
  "$build/tests/uld_bench" --benchmark_filter='Print|Snprintf' --benchmark_min_time=0.2 --benchmark_time_unit=ns \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '/^BM_.*_median/ { name = $1; sub(/_median$/, "", name); $1 = name; t = $2; sub(/^BM_(Print|Snprintf)/, "", name); kind = ($1 ~ /^BM_Print/) ? "print" : "snprintf";
                  v[name, kind] = t; u = $3; printf "  %-22s %10s %s\n", $1, t, u; names[name] = 1 }
         END { for (n in names) if (v[n, "print"] > 0) printf "  %-8s snprintf/print = %.2fx\n", n, v[n, "snprintf"] / v[n, "print"] }'
  echo "== 4. LaunchPackage of a 16 MiB package (Google Benchmark)"
  "$build/tests/uld_bench" --benchmark_filter='16MiB' --benchmark_min_time=0.5 2>/dev/null | grep -E '^BM_|^Benchmark'
fi
