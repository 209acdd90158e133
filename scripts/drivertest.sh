#!/usr/bin/env bash
# Runs the driver tests of a built tree (tests/drivers) under the kernel's own
# serial drivers: a virtual machine (QEMU, software emulation) boots Debian's
# kernel with this machine's root shared read-only, and runs the build tree's
# own test programs against
#   usb-serial  an FTDI adapter (ftdi_sio, /dev/ttyUSB0), plugged and unplugged
#               by tests/drivers/linerelay on this side;
#   cdc-acm     a CDC-ACM port (cdc_acm, /dev/ttyACM0) whose other side is a
#               USB gadget in the same guest (g_serial on dummy_hcd, /dev/ttyGS0);
#   uart        an on-board 16550A (8250, /dev/ttyS1);
#   ch341, cp210x, pl2303-ta, pl2303-h
#               a CH340, a CP2102 and a PL2303 (TA and H) bridge, each played
#               in the guest by tests/drivers/usbchip, a FunctionFS gadget on
#               dummy_hcd, and bound by the kernel's own driver (/dev/ttyUSB0).
# The bootloader simulator plays the chip on a second serial device joined to
# the first: a virtio port, the gadget, the emulated bridge's own UART, or for
# one of the UART's flashes another UART.
# Usage: scripts/drivertest.sh BUILD_DIR [SUITE ...]
# With no suite named it runs usb-serial, cdc-acm and uart; "bridges" stands
# for the four emulated bridges. An ordinary user may run it: the
# guest is root in a machine of its own, and sees this one read-only.
#
# DRIVERTEST_LIMIT (seconds, 240 unless set) bounds the whole run, and every
# other limit is cut from it, so that the innermost one fires first and names
# what hung. A failed run keeps its files (the guest's whole console, QEMU's
# and the relay's output) and prints where; a passed run leaves nothing.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

readonly budget=${DRIVERTEST_LIMIT:-240}
[[ $budget =~ ^[0-9]+$ ]] || fail "DRIVERTEST_LIMIT is not a number of seconds: $budget"
# Under ctest, its own limit (tests/drivers/CMakeLists.txt): past it ctest
# kills this script before it can stop QEMU or say anything.
readonly outer=${DRIVERTEST_OUTER_LIMIT:-}
[ -z "$outer" ] || [ "$budget" -le "$outer" ] \
    || fail "DRIVERTEST_LIMIT=$budget s does not fit in ctest's limit of $outer s"

readonly setup_share=10    # packing the initramfs and starting QEMU: about 1 s
readonly teardown_share=5  # stopping QEMU and the relay, saying what failed
readonly boot_limit=45     # until the guest has mounted the shared root: about 10 s
readonly guest_own_share=5 # the guest's steps outside the suites
# Each suite's usual time in seconds; the time left for the suites is shared
# out in proportion.
declare -A usual=([usb-serial]=24 [cdc-acm]=35 [uart]=15
    [ch341]=27 [cp210x]=25 [pl2303-ta]=31 [pl2303-h]=19)
readonly all_suites=(usb-serial cdc-acm uart ch341 cp210x pl2303-ta pl2303-h)
# The emulated bridges take a run of their own: all seven suites would not
# fit in one budget with room for each suite's own limits.
readonly bridges=(ch341 cp210x pl2303-ta pl2303-h)

[ $# -ge 1 ] || fail "usage: $0 BUILD_DIR [SUITE|bridges ...]"
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd) || fail "no build directory $1"
shift
suites=()
for suite in "$@"; do
    if [ "$suite" = bridges ]; then
        suites+=("${bridges[@]}")
    else
        suites+=("$suite")
    fi
done
[ ${#suites[@]} -gt 0 ] || suites=(usb-serial cdc-acm uart)
usual_sum=0
for suite in "${suites[@]}"; do
    [ -n "${usual[$suite]:-}" ] || fail "no such suite: $suite (${all_suites[*]})"
    usual_sum=$((usual_sum + usual[$suite]))
done
readonly guest_limit=$((budget - setup_share - teardown_share))
readonly suites_share=$((guest_limit - boot_limit - guest_own_share))
[ "$suites_share" -ge "$usual_sum" ] \
    || fail "DRIVERTEST_LIMIT=$budget s leaves $suites_share s for suites that usually take $usual_sum s"
# What guest.sh takes: each suite with its limit in seconds.
limited=()
for suite in "${suites[@]}"; do
    limited+=("$suite=$((suites_share * usual[$suite] / usual_sum))")
done

qemu=$(command -v qemu-system-x86_64) || fail "qemu-system-x86_64 is missing: run scripts/deps.sh test"
# An ordinary user's PATH on Debian has no sbin.
modprobe=$(PATH=$PATH:/usr/sbin:/sbin command -v modprobe) || fail "modprobe is missing: run scripts/deps.sh test"
busybox=/bin/busybox
[ -x "$busybox" ] || fail "$busybox is missing: run scripts/deps.sh test (busybox-static)"
kernel=$(find /boot -maxdepth 1 -name 'vmlinuz-*' 2>/dev/null | sort -V | tail -n 1)
[ -n "$kernel" ] || fail "no kernel in /boot: run scripts/deps.sh test (linux-image-amd64)"
[ -r "$kernel" ] || fail "cannot read $kernel"
version=${kernel#/boot/vmlinuz-}
[ -d "/lib/modules/$version" ] || fail "no modules for $version in /lib/modules"
relay=$build/tests/drivers/linerelay
[ -x "$relay" ] || fail "$relay is missing: build the tree first"

work=$(mktemp -d "${TMPDIR:-/tmp}/drivertest.XXXXXX")
qemu_pid=
relay_pid=
cleanup() {
    local status=$?
    [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
    [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    if [ "$status" -eq 0 ]; then
        rm -rf "$work"
        return
    fi
    # What can be built again goes; what the run said stays.
    rm -rf "$work/initramfs" "$work/initrd" "$work/sock"
    echo "The run's files are kept in $work (console.log: the guest's console;" \
        "out/guest.log: the tests' output; qemu.log, relay.log)" >&2
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$work/initramfs/modules" "$work/initramfs/rig" "$work/out"

# The initramfs holds busybox and the modules that mount the shared root; the
# guest takes everything else from that root, under the same kernel version.
modules() {
    local module
    for module in virtio_pci 9pnet_virtio 9p; do
        "$modprobe" -S "$version" --show-depends "$module"
    done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }'
}
mapfile -t kos < <(modules)
[ ${#kos[@]} -gt 0 ] || fail "modprobe found none of the 9p modules for $version"
for ko in "${kos[@]}"; do
    cp "$ko" "$work/initramfs/modules/"
    basename "$ko" >>"$work/initramfs/modules/order"
done
cp "$busybox" "$work/initramfs/busybox"
cp "$src/tests/drivers/init.sh" "$work/initramfs/init"
chmod 755 "$work/initramfs/init"
# What tests/drivers/init.sh reads, a file each, so that any path survives.
printf '%s' "$work/out" >"$work/initramfs/rig/out"
printf '%s' "$src" >"$work/initramfs/rig/src"
printf '%s' "$build" >"$work/initramfs/rig/build"
printf '%s\n' "${limited[@]}" >"$work/initramfs/rig/suites"
(cd "$work/initramfs" && find . | cpio -o -H newc --quiet) >"$work/initrd" \
    || fail "cannot pack the initramfs (cpio)"

sock=$work/sock
mkdir "$sock"
# QEMU's option lists are split at commas; a comma in a value is doubled.
value() { printf '%s' "${1//,/,,}"; }
socket() { echo "socket,id=$1,path=$(value "$sock/$1"),server=on,wait=off"; }
# ttyS0 is the console, ttyS1 the on-board port under test. The far ends and
# the control line are virtio ports, which hand each write over as it was
# written: a reply whole, or byte by byte when the simulator writes it so. The
# UART suite also has the chip on a UART of its own, a PCI 16550A at slot 10
# (ttyS4: the legacy slots keep ttyS0 to ttyS3), which passes each byte of a
# write on alone, so its replies reach ttyS1 cut wherever the UARTs and the
# relay cut them; the relay joins ttyS1 to it when the test asks.
far() {
    far_args+=(-chardev "$(socket "$1")" -device "virtserialport,bus=far.0,chardev=$1,name=$1")
}
far_args=()
far ftdifar
far uartfar
far control
"$qemu" -accel tcg -smp 2 -m 1024 -display none -monitor none -no-reboot -nodefaults \
    -kernel "$kernel" -initrd "$work/initrd" \
    -append "console=ttyS0 loglevel=4 panic=-1 8250.nr_uarts=8" \
    -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
    -virtfs "local,path=$(value "$work/out"),mount_tag=results,security_model=none" \
    -chardev "file,id=console,path=$(value "$work/console.log")" -serial chardev:console \
    -chardev "$(socket uart)" -serial chardev:uart \
    -chardev "$(socket chipuart)" -device pci-serial,chardev=chipuart,addr=0x10 \
    -device qemu-xhci,id=xhci -chardev "$(socket ftdi)" -device usb-serial,bus=xhci.0,chardev=ftdi \
    -device virtio-serial-pci,id=far "${far_args[@]}" \
    </dev/null >"$work/qemu.log" 2>&1 &
qemu_pid=$!
# The pairs in the order tests/drivers/driverline.h counts them.
"$relay" "$sock/control" "$sock/ftdi" "$sock/ftdifar" "$sock/uart" "$sock/uartfar" \
    "$sock/uart" "$sock/chipuart" >"$work/relay.log" 2>&1 &
relay_pid=$!

step() { cat "$work/out/step" 2>/dev/null || echo "booting the kernel"; }
console_tail() {
    echo "--- the guest's console, last lines:" >&2
    tail -n 30 "$work/console.log" >&2 2>/dev/null || true
    cat "$work/qemu.log" "$work/relay.log" >&2 2>/dev/null || true
}

start=$SECONDS
up=
while kill -0 "$qemu_pid" 2>/dev/null; do
    elapsed=$((SECONDS - start))
    if [ -z "$up" ] && [ -e "$work/out/step" ]; then
        up=$elapsed
    elif [ -z "$up" ] && [ $elapsed -ge $boot_limit ]; then
        console_tail
        fail "the guest did not come up within $boot_limit s (step: $(step))"
    fi
    if [ $SECONDS -ge $((budget - teardown_share)) ]; then
        cat "$work/out/guest.log" 2>/dev/null || true
        console_tail
        fail "the guest hung in step \"$(step)\" (limit $budget s for the whole run)"
    fi
    sleep 1
done
wait "$qemu_pid" || true
qemu_pid=

cat "$work/out/guest.log" 2>/dev/null || true
if [ ! -s "$work/out/status" ]; then
    console_tail
    fail "the guest stopped in step \"$(step)\" without a result"
fi
status=$(cat "$work/out/status")
echo "== the guest was up in ${up:-?} s and ran ${suites[*]} in $((SECONDS - start)) s in all, exit status $status"
[ "$status" -eq 0 ] || [ ! -s "$work/out/failed" ] \
    || fail "driver tests failed in the guest, in: $(paste -sd ';' "$work/out/failed")"
[ "$status" -eq 0 ] || fail "the guest failed in step \"$(step)\" (exit status $status)"
