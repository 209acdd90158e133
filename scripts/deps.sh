#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and nothing when
# they are all there already.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core
    dpkg-dev desktop-file-utils file
    # tests/packaging: Debian's package checks (man-db and gzip come with them)
    lintian
    # scripts/sanitizers.sh: clang, its sanitizer and fuzzer runtimes, llvm-symbolizer
    clang-14 libclang-rt-14-dev llvm-14
    # scripts/drivertest.sh: the virtual machine, its kernel with the serial
    # drivers, and what its initramfs is made of
    qemu-system-x86 linux-image-amd64 busybox-static cpio kmod
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
        || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
