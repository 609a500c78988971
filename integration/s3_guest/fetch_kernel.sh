#!/usr/bin/env bash
# Fetches the S3 guest's kernel: Debian's linux-image-6.1.0-*-amd64 package,
# the one linux-image-amd64 depends on, downloaded with apt-get into the
# cache directory and unpacked there (nothing is installed on the host).
# Prints the path of the vmlinuz. A cached kernel is used as it is.
#
# usage: fetch_kernel.sh CACHE_DIR
# Status 3 when there is no kernel and none can be downloaded.
set -euo pipefail

[[ $# -eq 1 ]] || {
  echo "usage: $0 CACHE_DIR" >&2
  exit 2
}
cache=$1
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

cached=$(ls "$cache"/kernel/boot/vmlinuz-6.1.0-*-amd64 2>/dev/null | head -n 1 || true)
if [[ -n $cached ]]; then
  echo "$cached"
  exit 0
fi

package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-6\.1\.0-[0-9]*-amd64\)$/\1/p' | head -n 1)
if [[ -z $package ]]; then
  echo "fetch_kernel: no linux-image-6.1.0-*-amd64 package known to apt (apt-get update?)" >&2
  exit 3
fi
# apt-get download writes into the current directory.
if ! (cd "$cache" && apt-get download -q "$package" >"$cache/download.log" 2>&1); then
  echo "fetch_kernel: apt-get download $package failed: $(tail -n 2 "$cache/download.log")" >&2
  exit 3
fi
deb=$(ls "$cache"/"$package"_*.deb | head -n 1)
rm -rf "$cache/kernel"
dpkg-deb -x "$deb" "$cache/kernel"
vmlinuz=$(ls "$cache"/kernel/boot/vmlinuz-6.1.0-*-amd64 | head -n 1)
# Only the kernel is needed; the modules are most of the package.
rm -rf "$cache/kernel/lib" "$cache/kernel/usr" "$deb"
echo "$vmlinuz"
