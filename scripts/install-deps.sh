#!/usr/bin/env bash
# Installs what the build and the tests need when it is missing. Needs root
# for apt-get; without root it only reports what is missing.
set -euo pipefail

packages=(cmake ninja-build g++ clang lld llvm libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev liblzma-dev valgrind python3)
if [[ "${1:-}" == "--with-qemu" ]]; then
  packages+=(qemu-system-x86 ovmf mtools sbsigntool openssl busybox-static)
fi

# The real S3 round trip's guest kernel: Debian's package downloaded and
# unpacked into build/s3-guest, not installed (integration/s3_roundtrip.sh).
fetch_guest_kernel() {
  [[ "${1:-}" == "--with-qemu" ]] || return 0
  local root
  root=$(cd "$(dirname "$0")/.." && pwd)
  "$root/integration/s3_guest/fetch_kernel.sh" "$root/build/s3-guest" >/dev/null ||
    echo "the S3 guest kernel could not be fetched; integration/s3_roundtrip.sh tries again" >&2
}

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  fetch_guest_kernel "$@"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
fetch_guest_kernel "$@"
