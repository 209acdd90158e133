#!/bin/bash
# shellcheck disable=SC2317 # the suites' functions are called by name
# Inside the driver rig's virtual machine, with the host's root: loads each
# suite's drivers, waits for its devices and runs its test program from the
# build tree. Usage: guest.sh BUILD_DIR OUT_DIR SUITE=SECONDS...
# Each suite, its waits and its program together, ends within its seconds.
# OUT_DIR/step names the step under way, for the host to report a hang.
# No -e: a failed suite is reported and the next one runs, so each step
# returns its own failure, said where it happens.
set -uo pipefail

build=$1
out=$2
shift 2
readonly device_limit=20 # seconds for a device to appear, within the suite's own
readonly kill_grace=5    # seconds between timeout's TERM and its KILL
readonly after_share=5   # seconds for the kernel's messages and the suite's time

step() { echo "$*" >"$out/step"; }

# Seconds left before the suite's deadline. SECONDS, not date: under
# emulation every program started costs tens of milliseconds.
left() { echo $((deadline - SECONDS)); }

# Runs "$@" every 0.1 s until it succeeds, for device_limit seconds at most
# and never past the suite's deadline.
retry() {
    local give_up=$((SECONDS + device_limit))
    ((give_up <= deadline)) || give_up=$deadline
    until "$@"; do
        ((SECONDS < give_up)) || return 1
        sleep 0.1
    done
}

wait_for() {
    step "$suite: waiting for $1"
    retry test -e "$1" || { echo "FAIL: $1 did not appear"; return 1; }
}

# The virtio port that scripts/drivertest.sh gave this name.
find_port() {
    local port name
    for port in /sys/class/virtio-ports/*; do
        read -r name 2>/dev/null <"$port/name" || continue
        [ "$name" != "$1" ] || { echo "/dev/${port##*/}"; return 0; }
    done
    return 1
}

# They come up in their own time after virtio_console. Its caller takes the
# name with name=$(port_named ...) || return 1: a failure inside "$(...)" in
# a command's arguments would go unnoticed.
port_named() {
    step "$suite: waiting for the virtio port $1"
    retry find_port "$1" || { echo "FAIL: no virtio port named $1" >&2; return 1; }
}

load() {
    step "$suite: loading $*"
    local module
    for module in "$@"; do
        modprobe "$module" || { echo "FAIL: modprobe $module"; return 1; }
    done
}

# The PCI UART that scripts/drivertest.sh put at a fixed slot.
find_uart_at() {
    local tty
    for tty in /sys/class/tty/ttyS*; do
        case $(readlink -f "$tty/device") in
        */0000:00:$1.0) echo "/dev/${tty##*/}"; return 0 ;;
        esac
    done
    return 1
}

uart_at_slot() {
    step "$suite: waiting for the UART in PCI slot $1"
    retry find_uart_at "$1" || { echo "FAIL: no UART in PCI slot $1" >&2; return 1; }
}

ftdi_ready() { load xhci_pci ftdi_sio && wait_for /dev/ttyUSB0; }

usb_serial() {
    ftdi_ready || return 1
    local far
    far=$(port_named ftdifar) || return 1
    run tst_usbserial /dev/ttyUSB0 "$far"
}

cdc_acm() {
    # Left at full speed by the bridges' suites.
    if [ "$(cat /sys/module/dummy_hcd/parameters/is_high_speed 2>/dev/null)" = N ]; then
        rmmod dummy_hcd || { echo "FAIL: rmmod dummy_hcd"; return 1; }
    fi
    # usb_f_acm first: g_serial's own request for it would go to the initramfs.
    load cdc_acm dummy_hcd usb_f_acm && step "$suite: loading g_serial" \
        && modprobe g_serial use_acm=1 && wait_for /dev/ttyACM0 && wait_for /dev/ttyGS0 || return 1
    local gadgets=(/sys/class/udc/*)
    [ -e "${gadgets[0]}" ] || { echo "FAIL: no USB device controller in /sys/class/udc"; return 1; }
    DRIVER_GADGET=${gadgets[0]} run tst_cdcacm /dev/ttyACM0 /dev/ttyGS0
}

# The emulated bridges (tests/drivers/usbchip): a FunctionFS gadget on
# dummy_hcd, which must run at full speed, as the chips do. g_serial, from the
# cdc-acm suite, would hold its one controller.
bridge_ready() {
    [ ! -e /sys/module/g_serial ] || rmmod g_serial || { echo "FAIL: rmmod g_serial"; return 1; }
    if [ -e /sys/module/dummy_hcd ] && [ "$(cat /sys/module/dummy_hcd/parameters/is_high_speed)" != N ]; then
        rmmod dummy_hcd || { echo "FAIL: rmmod dummy_hcd"; return 1; }
    fi
    step "$suite: loading dummy_hcd at full speed"
    modprobe dummy_hcd is_high_speed=0 || { echo "FAIL: modprobe dummy_hcd"; return 1; }
    load libcomposite usb_f_fs "$1" || return 1
    mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config \
        || { echo "FAIL: cannot mount configfs"; return 1; }
    local gadgets=(/sys/class/udc/*)
    [ -e "${gadgets[0]}" ] || { echo "FAIL: no USB device controller in /sys/class/udc"; return 1; }
    udc=${gadgets[0]}
}

# Usage: bridge DRIVER_MODULE CHIP [TEST_FUNCTION ...], all of them when none is named.
bridge() {
    local udc
    bridge_ready "$1" || return 1
    DRIVER_GADGET=$udc DRIVER_CHIP=$2 run tst_usbbridge "the emulated $2" "its own socket" "${@:3}"
}

ch341() { bridge ch341 ch341; }
cp210x() { bridge cp210x cp210x; }
pl2303_ta() { bridge pl2303 pl2303-ta; }
# The H differs from the TA in its probe, its divisor and its open (it clears
# the endpoints' halts where the TA resets its pipes); the data path, the
# close and the unplug are the same driver code, proven on the TA.
pl2303_h() {
    bridge pl2303 pl2303-h boundByTheRealDriver opensWithEachLineSetting flashesThroughTheWindow
}

# With an adapter plugged in, so that the order of the list shows.
uart() {
    ftdi_ready || return 1
    local chip far
    chip=$(uart_at_slot 10) || return 1
    far=$(port_named uartfar) || return 1
    DRIVER_CHIP_UART=$chip run tst_uart /dev/ttyS1 "$far"
}

# Usage: run PROGRAM PORT FAR_END [ARGUMENT ...], the arguments for the program.
run() {
    local program=$1 home=/run/home/$suite relay limit
    relay=$(port_named control) || return 1
    limit=$(($(left) - kill_grace - after_share))
    [ "$limit" -gt 0 ] || { echo "FAIL: no time left for $program within the suite's $suite_limit s"; return 1; }
    step "$suite: $program on $2 (limit $limit s)"
    { mkdir -p "$home" /run/tmp && mkdir -m 700 "$home/runtime"; } \
        || { echo "FAIL: cannot make $program's home in /run"; return 1; }
    # QtTest's watchdog names a function that hangs, before timeout ends the program.
    env HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_CONFIG_HOME="$home/config" \
        XDG_CACHE_HOME="$home/cache" TMPDIR=/run/tmp QT_QPA_PLATFORM=offscreen \
        QTEST_FUNCTION_TIMEOUT=$((limit * 1000 / 2)) DRIVER_PORT="$2" DRIVER_FAR_END="$3" \
        DRIVER_RELAY="$relay" timeout -k "$kill_grace" "$limit" "$build/tests/drivers/$program" "${@:4}"
    local status=$?
    [ "$status" -ne 124 ] || echo "FAIL: $program did not finish within $limit s"
    return "$status"
}

step "loading virtio_console"
modprobe virtio_console || { echo "FAIL: modprobe virtio_console"; exit 1; }
failed=0
for limited in "$@"; do
    suite=${limited%=*}
    suite_limit=${limited#*=}
    echo "== $suite (limit $suite_limit s)"
    start=$(date +%s.%N)
    deadline=$((SECONDS + suite_limit))
    if ! "${suite//-/_}"; then
        failed=1
        cat "$out/step" >>"$out/failed"
        echo "-- the kernel's last messages:"
        dmesg | tail -n 20
    fi
    awk -v suite="$suite" -v from="$start" -v to="$(date +%s.%N)" \
        'BEGIN { printf "== %s took %.1f s\n", suite, to - from }'
done
step "done"
exit $failed
