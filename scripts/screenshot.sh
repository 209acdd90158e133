#!/usr/bin/env bash
# Retakes docs/screenshot.png: the real program under Xvfb flashes a six-block
# image into scripts/bootloader.py, on a pty that the window lists as /dev/ttyUSB0.
# Run as root from the top of the repository after building; needs the Debian
# packages xvfb, xdotool, imagemagick and python3. The fake port, the firmware
# file and the program's home exist only in a private mount namespace.
set -euo pipefail

program=${1:-build/app/kestrane-flasher}
# Outside /home, which the namespace below covers with a tmpfs: a tree or a
# TMPDIR under /home would vanish with it, the program among them.
work=$(mktemp -d -p /tmp)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
cp "$program" "$work/kestrane-flasher"

waitFor() { # a file to appear, for at most ten seconds
    for _ in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.1; done
    echo "timed out waiting for $1" >&2
    return 1
}

python3 scripts/bootloader.py "$work/pty" "$work/done" "$work/out-of-order" &
pids+=($!)
waitFor "$work/pty"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

# In the namespace: sysfs shows one FTDI adapter, ttyUSB0; /dev is a copy of
# the real one (bind mounts) plus ttyUSB0 pointing at the pty; /home holds the
# technician's firmware and the program's settings directory.
unshare -m --propagation private bash -c '
    set -e
    work=$1 program=$2
    mkdir -p "$work/sys/ttyUSB0/device" "$work/dev"
    ln -s /sys/bus/usb-serial/drivers/ftdi_sio "$work/sys/ttyUSB0/device/driver"
    mount --bind "$work/sys" /sys/class/tty
    mount -t tmpfs tmpfs "$work/dev"
    for entry in /dev/*; do
        target=$work/dev/${entry##*/}
        if [ -L "$entry" ]; then cp -P "$entry" "$target"
        elif [ -d "$entry" ]; then mkdir "$target" && mount --rbind "$entry" "$target"
        else touch "$target" && mount --bind "$entry" "$target"; fi
    done
    ln -s "$(cat "$work/pty")" "$work/dev/ttyUSB0"
    mount --rbind "$work/dev" /dev
    mount -t tmpfs tmpfs /home
    mkdir -p /home/tech/firmware /home/tech/.run
    chmod 700 /home/tech/.run
    head -c 1380 /dev/urandom >/home/tech/firmware/kz73c-2.1.bin
    HOME=/home/tech XDG_RUNTIME_DIR=/home/tech/.run QT_QPA_PLATFORM=xcb exec "$program"
' bash "$work" "$work/kestrane-flasher" &
pids+=($!)

findWindow() { timeout 20 xdotool search --sync --name "$1" | head -1; }
window=$(findWindow '^Kestrane Flasher 1.0 for KZ73c$')
xdotool windowmove --sync "$window" 0 0
sleep 1
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
click 190 259 # Open Port
sleep 0.5
click 190 474 # Load File
dialog=$(findWindow '^Open Firmware Files$')
xdotool windowfocus --sync "$dialog"
xdotool type --delay 20 /home/tech/firmware/kz73c-2.1.bin
xdotool key Return
sleep 0.5
click 190 554 # Flash
waitFor "$work/done"
xdotool mousemove 0 0
sleep 1
# A window that flashed out of order is no picture of the program.
if [ -e "$work/out-of-order" ]; then
    echo "the program wrote messages out of order (bootloader.py's lines above)" >&2
    exit 1
fi
import -window "$window" -strip png:docs/screenshot.png
