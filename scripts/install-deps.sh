#!/usr/bin/env bash
# Installs what the build and the tests need when it is missing. Needs root
# for apt-get; without root it only reports what is missing.
set -euo pipefail

packages=(cmake ninja-build g++ clang lld llvm libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev liblzma-dev valgrind python3)
if [[ "${1:-}" == "--with-qemu" ]]; then
  packages+=(qemu-system-x86 ovmf mtools sbsigntool openssl)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
