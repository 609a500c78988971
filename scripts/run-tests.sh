#!/usr/bin/env bash
# Every test of the project: the host suite, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, short fuzz runs, and the
# driver image booted on real firmware (QEMU with OVMF).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -eq 0 ]]; then
  scripts/install-deps.sh --with-qemu
else
  scripts/install-deps.sh || true
fi

jobs=$(nproc)
echo "== host build and tests"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
ctest --preset host

echo "== sanitizers"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --preset asan

echo "== fuzz targets (short runs)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for f in build/fuzz/tests/*_fuzz; do
  [[ -x "$f" ]] || continue
  echo "-- $(basename "$f")"
  "$f" -max_total_time=15 -max_len=512 2>&1 | tail -n 1
done

echo "== real firmware (QEMU + OVMF)"
integration/run_ovmf.sh build/host/efi-build
