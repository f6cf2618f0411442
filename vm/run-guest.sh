#!/bin/bash
# Boots the guest once on an SD image and collects what the run left.
#
#   vm/run-guest.sh --initrd INITRD --dtb DTB --sd SD.IMG --out DIR [--timeout SECONDS]
#
# VM_QEMU_EXTRA (qemu options) and VM_KERNEL_EXTRA (kernel command line) are
# added as they are: for trying a setting in vm/soak.py, not for the tests.
#
# DIR receives:
#   console.log   the whole serial console
#   stdout        the updater's standard output, byte for byte
#   stderr        its standard error (the shell's complaints land here too)
#   status        its exit status
#   record        each command line it handed to the shell, one a line
#   commands      "<exit status>\t<command line>" for each of them
#   update-wf     each call of the waveform tool (when there was one)
#   card-files    the files on the update card at the end
#   fb0.raw       the framebuffer memory after the run
#   fb-N.raw      the framebuffer memory as the N-th command line was issued
#   end           "restart" when the run ended in the updater's own reboot,
#                 "poweroff" when the updater returned and the harness ended it
#   times         seconds from start: boot (init took over), updater start
#                 and end, guest gone
# Exits 0 when the guest ran the updater to its end and saved its results.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${UPDATER_VM_CACHE:-$here/cache}
usage="usage: run-guest.sh --initrd INITRD --dtb DTB --sd SD.IMG --out DIR [--timeout SECONDS]"
initrd= dtb= sd= out= limit=180
while [ $# -gt 0 ]; do
  case $1 in
    --initrd) initrd=$2; shift 2 ;;
    --dtb) dtb=$2; shift 2 ;;
    --sd) sd=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
if [ -z "$initrd" ] || [ -z "$dtb" ] || [ -z "$sd" ] || [ -z "$out" ]; then
  echo "$usage" >&2
  exit 2
fi
# shellcheck source=/dev/null
. "$cache/kernel.env"

# The emulated SD controller takes only power-of-two card sizes.
sectors=$(($(stat -c %s "$sd") / 512))
if [ $sectors -eq 0 ] || [ $((sectors & (sectors - 1))) -ne 0 ]; then
  echo "run-guest: $sd is not a power-of-two size" >&2
  exit 1
fi

rm -rf "$out"
mkdir -p "$out/guest"
outdisk=$out/output.disk
truncate -s 64M "$outdisk"

start=$(date +%s.%N)
set +e
# TCG only: there is no acceleration for an ARM guest on this host. One vCPU
# is the fastest; -no-reboot turns the guest's restart into qemu's exit.
# A periodic tick (nohz=off highres=off). In one-shot mode the kernel arms
# the private timer anew before each idle WFI, and now and then qemu never
# fires that deadline: the guest waited with the timer armed and qemu used
# no CPU until anything else woke qemu (a monitor command did). vm/soak.py
# counted 8 such stalls in 717 boots under load, none in 500 with the tick:
# a periodic timer re-arms itself inside qemu's own timer callback.
timeout --kill-after=5 "$limit" qemu-system-arm -M vexpress-a9 -accel tcg -smp 1 -m 256M \
  -kernel "$VMLINUZ" -dtb "$dtb" -initrd "$initrd" \
  -append "console=ttyAMA0 panic=-1 quiet nohz=off highres=off${VM_KERNEL_EXTRA:+ $VM_KERNEL_EXTRA}" \
  -drive "file=$sd,if=sd,format=raw" \
  -drive "file=$outdisk,if=none,format=raw,id=vmout" \
  -device virtio-blk-device,drive=vmout,serial=vmout \
  -audiodev none,id=snd0 -global pl041.audiodev=snd0 \
  -nic none -display none -serial stdio -monitor none -no-reboot ${VM_QEMU_EXTRA:-} </dev/null >"$out/console.raw" 2>"$out/qemu.err"
qemu_status=$?
set -e
finish=$(date +%s.%N)
tr -d '\r' <"$out/console.raw" >"$out/console.log"
rm -f "$out/console.raw"

fail() { echo "run-guest: $*" >&2; exit 1; }
if [ $qemu_status -eq 124 ] || [ $qemu_status -eq 137 ]; then
  tail -n 20 "$out/console.log" >&2
  fail "the guest did not end within $limit s"
fi
[ $qemu_status -eq 0 ] || { cat "$out/qemu.err" >&2; fail "qemu failed with status $qemu_status"; }

tar -xf "$outdisk" -C "$out/guest" 2>/dev/null || fail "the guest saved no results (see $out/console.log)"
rm -f "$outdisk"
for f in stdout stderr status record commands update-wf card-files fb0.raw end dmesg; do
  if [ -f "$out/guest/$f" ]; then mv "$out/guest/$f" "$out/$f"; fi
done
for f in "$out"/guest/fb-*.raw; do
  if [ -f "$f" ]; then mv "$f" "$out/"; fi
done
rm -rf "$out/guest"
[ -f "$out/status" ] || fail "the updater did not return (see $out/console.log)"

# The console copy of the exit status must agree with the saved one.
console_status=$(sed -n 's/^@@VM exit //p' "$out/console.log" | tail -n1)
[ "$console_status" = "$(cat "$out/status")" ] || fail "exit status on the console ($console_status) differs from the saved one"
# A restart is the updater's own "reboot": the kernel must have restarted,
# not powered off.
case $(cat "$out/end") in
  restart) grep -q 'reboot: Restarting system' "$out/console.log" || fail "recorded reboot, but the kernel did not restart" ;;
  poweroff) grep -q 'reboot: Power down' "$out/console.log" || fail "the kernel did not power down" ;;
esac

# The console's copy of standard output is for people; the saved one is
# exact. They differ only when the kernel wrote to the console meanwhile.
if ! awk '/^@@VM stdout-begin$/ { f = 1; next } /^@@VM stdout-end$/ { f = 0 } f' "$out/console.log" |
  cmp -s - <(cat "$out/stdout"; echo); then
  echo "run-guest: note: the console's copy of the updater's output differs from the saved one" >&2
fi

uptime_of() { sed -n "s/^@@VM $1 //p" "$out/console.log" | tail -n1; }
{
  echo "boot $(uptime_of boot)"
  echo "updater-start $(uptime_of updater-start)"
  echo "updater-end $(uptime_of updater-end)"
  awk -v a="$start" -v b="$finish" 'BEGIN { printf "wall %.1f\n", b - a }'
} >"$out/times"
