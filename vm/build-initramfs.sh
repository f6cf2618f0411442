#!/bin/bash
# Builds the guest's initramfs (cpio newc, gzip) for one scenario.
#
#   vm/build-initramfs.sh --updater BIN --mode M --package PATH [--card DIR]
#                         [--env NAME=VALUE]... [--heartbeat] [--hold-open]
#                         [--echo-stdout] [--add FILE=PATH]... [--start-update SCRIPT]
#                         [--card-disk] OUT.cpio.gz
#
# BIN is the static armhf updater, installed as /usr/bin/updater; M and PATH
# are its two arguments; DIR's files become the update card, /mnt/updatesd;
# each --env setting is in the environment the updater starts with.
# --heartbeat prints "@@VM beat UPTIME" on the console every second (for
# vm/soak.py: it tells a stalled guest from a stuck updater).
# --hold-open keeps /dev/mmcblk0 open in a process of its own for the whole
# boot, as a mounted partition or a daemon does on a device: the kernel then
# never writes the disk back at the updater's last close.
# --echo-stdout copies the updater's output to the console as it is written
# (for vm/powercut.py, which cuts the power at chosen lines).
# --add puts another file at PATH in the guest (for vm/bench.py).
# --start-update installs SCRIPT as /usr/sbin/start-update and has init run
# it as a device's init does, with its --at-shutdown entry, in place of the
# updater's own run (MODE and PATH are then the script's defaults' business).
# --card-disk: the card is the virtio disk whose serial is "card", mounted
# at /mnt/updatesd, so that what a run leaves there outlives a restart; on
# its first boot (no FAT on it yet) it is formatted and given DIR's files.
# The archive holds busybox, the kernel modules the guest needs, the guest
# scripts of vm/guest/ and the scenario.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${UPDATER_VM_CACHE:-$here/cache}
usage="usage: build-initramfs.sh --updater BIN --mode M --package PATH [--card DIR] [--env NAME=VALUE]... [--heartbeat] [--hold-open] [--echo-stdout] [--add FILE=PATH]... [--start-update SCRIPT] [--card-disk] OUT.cpio.gz"

updater= mode= package= card= out= heartbeat=0 hold=0 echo=0 start= card_disk=0
settings=()
added=()
while [ $# -gt 0 ]; do
  case $1 in
    --updater) updater=$2; shift 2 ;;
    --mode) mode=$2; shift 2 ;;
    --package) package=$2; shift 2 ;;
    --card) card=$2; shift 2 ;;
    --env) settings+=("$2"); shift 2 ;;
    --heartbeat) heartbeat=1; shift ;;
    --hold-open) hold=1; shift ;;
    --echo-stdout) echo=1; shift ;;
    --add) added+=("$2"); shift 2 ;;
    --start-update) start=$2; shift 2 ;;
    --card-disk) card_disk=1; shift ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) out=$1; shift ;;
  esac
done
if [ -z "$updater" ] || [ -z "$mode" ] || [ -z "$package" ] || [ -z "$out" ]; then
  echo "$usage" >&2
  exit 2
fi
[ -f "$updater" ] || { echo "build-initramfs: no updater at $updater" >&2; exit 1; }
[ -f "$cache/kernel.env" ] || { echo "build-initramfs: run vm/fetch.sh first" >&2; exit 1; }
# shellcheck source=/dev/null
. "$cache/kernel.env"

# The drivers this kernel builds as modules: the MMC controller, FAT with
# the code pages vfat needs by default, and virtio for the output disk.
wanted="armmmci fat vfat nls_cp437 nls_iso8859-1 nls_ascii virtio_mmio virtio_blk"

root=$(mktemp -d "${out}.root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,run,tmp,etc,lib/modules,mnt/updatesd,vm}

cp "$cache/busybox/bin/busybox" "$root/bin/busybox"
ln -s ../bin/busybox "$root/sbin/init"
ln -s ../bin/busybox "$root/sbin/mkdosfs"
install -m 755 "$here/guest/sh" "$root/bin/sh"
install -m 755 "$here/guest/update-wf" "$root/usr/bin/update-wf"
install -m 755 "$here/guest/init" "$root/init"
install -m 755 "$here/guest/run-updater" "$here/guest/on-shutdown" "$here/guest/save-results" "$root/vm/"
install -m 755 "$updater" "$root/usr/bin/updater"
{
  printf 'UPDATER_MODE=%q\nUPDATER_PACKAGE=%q\n' "$mode" "$package"
  for setting in "${settings[@]}"; do
    case $setting in
      [A-Za-z_]*=*) printf 'export %s=%q\n' "${setting%%=*}" "${setting#*=}" ;;
      *) echo "build-initramfs: --env $setting is not NAME=VALUE" >&2; exit 2 ;;
    esac
  done
} >"$root/vm/scenario"
[ $heartbeat -eq 0 ] || touch "$root/vm/heartbeat"
[ $hold -eq 0 ] || touch "$root/vm/hold-open"
[ $echo -eq 0 ] || touch "$root/vm/echo-stdout"
for file in "${added[@]}"; do
  case $file in
    ?*=/?*) install -D -m 755 "${file%%=*}" "$root${file#*=}" ;;
    *) echo "build-initramfs: --add $file is not FILE=/PATH" >&2; exit 2 ;;
  esac
done
if [ -n "$start" ]; then
  install -m 755 "$start" "$root/usr/sbin/start-update"
  touch "$root/vm/start-update"
fi
if [ $card_disk -eq 1 ]; then
  touch "$root/vm/card-disk"
  mkdir -p "$root/vm/card-seed"
  if [ -n "$card" ]; then cp -a "$card/." "$root/vm/card-seed/"; fi
elif [ -n "$card" ]; then
  cp -a "$card/." "$root/mnt/updatesd/"
fi

# There is no modules.dep in the package: each module names what it needs
# in the depends= field of its .modinfo section.
find_module() {
  local name=$1 alt
  alt=$(echo "$name" | tr '_-' '-_')
  find "$MODULES" \( -name "$name.ko" -o -name "$name.ko.xz" -o -name "$alt.ko" -o -name "$alt.ko.xz" \) | head -n1
}
module_depends() {
  local file=$1 raw
  raw=$(mktemp)
  case $file in
    *.xz) xz -dc "$file" >"$raw" ;;
    *) cp "$file" "$raw" ;;
  esac
  tr '\0' '\n' <"$raw" | sed -n 's/^depends=//p' | head -n1 | tr ',' ' '
  rm -f "$raw"
}
declare -A loaded=()
order=()
add_module() {
  local name=$1 file dep
  [ -n "${loaded[$name]:-}" ] && return 0
  loaded[$name]=1
  file=$(find_module "$name")
  [ -n "$file" ] || { echo "build-initramfs: module $name not in $MODULES" >&2; exit 1; }
  for dep in $(module_depends "$file"); do add_module "$dep"; done
  case $file in
    *.xz) xz -dc "$file" >"$root/lib/modules/$name.ko" ;;
    *) cp "$file" "$root/lib/modules/$name.ko" ;;
  esac
  order+=("$name")
}
for m in $wanted; do add_module "$m"; done
printf '%s\n' "${order[@]}" >"$root/lib/modules/load-order"

(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$out.tmp"
mv "$out.tmp" "$out"
