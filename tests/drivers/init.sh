#!/busybox sh
# The driver rig's guest, as its first process: mounts the host's root
# read-only and runs tests/drivers/guest.sh there with the host's own
# programs, then powers off. scripts/drivertest.sh leaves the paths it needs
# in /rig, one file each, and the suites to run with their limits.
bb=/busybox
host=/host
out=$($bb cat /rig/out)
src=$($bb cat /rig/src)
build=$($bb cat /rig/build)
suites=$($bb cat /rig/suites)

$bb mkdir -p /proc /sys /dev $host
$bb mount -t proc proc /proc
$bb mount -t sysfs sysfs /sys
$bb mount -t devtmpfs dev /dev

stop() {
    $bb sync
    $bb poweroff -f
}
for module in $($bb cat /modules/order); do
    $bb insmod "/modules/$module" || echo "insmod $module failed"
done
# A large msize and the loose cache keep exec and library loads fast and
# clean over 9p; the guest never writes to this root.
$bb mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot $host \
    || { echo "cannot mount the host's root"; stop; }

$bb mount -t proc proc $host/proc
$bb mount -t sysfs sysfs $host/sys
$bb mount -t devtmpfs dev $host/dev
$bb mkdir -p $host/dev/pts $host/dev/shm
$bb mount -t devpts devpts $host/dev/pts
$bb mount -t tmpfs shm $host/dev/shm
# The guest's scratch space: the host's /run stays out of reach, /tmp is the host's.
$bb mount -t tmpfs run $host/run
$bb mkdir -p "$host$out"
$bb mount -t 9p -o trans=virtio,version=9p2000.L,cache=none,msize=512000 results "$host$out" \
    || { echo "cannot mount the results share"; stop; }

echo "booted" >"$host$out/step"
# The suites' words hold no spaces and are meant to split.
# shellcheck disable=SC2086
$bb chroot $host /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash "$src/tests/drivers/guest.sh" "$build" "$out" $suites >"$host$out/guest.log" 2>&1
echo $? >"$host$out/status"
stop
