#!/usr/bin/env bash
# Installs the Debian 12 packages that one job needs, and nothing when they are
# all there already:
#   scripts/deps.sh          building and starting the program
#   scripts/deps.sh package  that, and building its Debian package
#   scripts/deps.sh test     all of that, and the test suite, the checks beside
#                            it and the benchmark under a display (CI)
set -euo pipefail

job=${1:-build}

build=(
    # the compiler and the build system (CMake finds some of Qt's parts through pkg-config)
    g++ cmake ninja-build pkg-config
    # Qt 6's Core, Gui, Widgets and Test with their CMake files, moc and uic
    qt6-base-dev qt6-base-dev-tools
    # OpenGL's headers, which Qt's CMake files for Gui look for
    libgl-dev
    # a font for the window's text on a machine that has none
    fonts-dejavu-core
    # the PNG icons, rendered from the SVG by every build
    librsvg2-bin
)
package=(
    # cpack's Debian package: dpkg-shlibdeps fills in Depends from the program's
    # libraries, file tells cpack which files are programs
    dpkg-dev file
)
test=(
    # tests/packaging: Debian's package checks (man-db and gzip come with them),
    # the software centres' metadata check and the menu entry's
    lintian appstream desktop-file-utils
    # scripts/sanitizers.sh: clang, its sanitizer and fuzzer runtimes, llvm-symbolizer
    clang-14 libclang-rt-14-dev llvm-14
    # scripts/format.sh
    clang-format
    # bench/README.md: the benchmark under Xvfb with the accessibility bus on
    xvfb xauth dbus-daemon at-spi2-core
    # tst_replyrule holds scripts/bootloader.py's reply rule against the program's
    python3
    # scripts/drivertest.sh: the virtual machine, its kernel with the serial
    # drivers, and what its initramfs is made of
    qemu-system-x86 linux-image-amd64 busybox-static cpio kmod
)

case $job in
build) packages=("${build[@]}") ;;
package) packages=("${build[@]}" "${package[@]}") ;;
test) packages=("${build[@]}" "${package[@]}" "${test[@]}") ;;
*)
    echo "usage: $0 [build | package | test]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
        || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Without root: through sudo where Debian's sudoers lets this user use it (the
# group sudo, or a sudo that needs no password now), else through su, which
# asks for root's password. A Debian installed with a root password gives its
# first user no sudo.
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null && { id -nG | grep -qw sudo || sudo -n true 2>/dev/null; }; then
        sudo="sudo"
    else
        echo "Installing ${missing[*]} as root: su asks for root's password."
        exec su root -c "bash $(printf '%q' "$(realpath "$0")") $job"
    fi
fi
# su without a login keeps the caller's PATH, which on Debian lacks the sbin
# folders; dpkg refuses to install without ldconfig and start-stop-daemon.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

# Another apt run (unattended upgrades, a second terminal) may hold the package
# lock for a while: wait up to two minutes for it instead of failing. Install
# waits by itself; update does not, so it is tried again.
update_lists() {
    local tries=24 log
    while ! log=$($sudo env LC_ALL=C apt-get update -qq 2>&1); do
        if ! grep -q 'Could not get lock' <<<"$log" || [ $((tries -= 1)) -eq 0 ]; then
            echo "$log" >&2
            return 1
        fi
        echo "Waiting for another apt run to finish..."
        sleep 5
    done
}

echo "Installing: ${missing[*]}"
update_lists
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=120 install -y -qq \
    --no-install-recommends "${missing[@]}"
