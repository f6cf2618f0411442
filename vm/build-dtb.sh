#!/bin/bash
# Writes the guest's device tree: the stock vexpress-a9 tree with the panel
# as a simple framebuffer of 600 x 800 at 16 bits (r5g6b5) in the video RAM.
#
#   vm/build-dtb.sh OUT.dtb [WIDTH HEIGHT]
# The stock tree gives no /dev/fb0: the PL111's output goes to a bridge that
# the fbdev driver cannot use, and the motherboard CLCD owns the video RAM.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${UPDATER_VM_CACHE:-$here/cache}
out=${1:?usage: build-dtb.sh OUT.dtb [WIDTH HEIGHT]}
width=${2:-600}
height=${3:-800}
# shellcheck source=/dev/null
. "$cache/kernel.env"

base=0x4c000000
size=$((width * height * 2))
if [ $size -gt $((8 * 1024 * 1024)) ]; then
  echo "build-dtb: ${width}x${height} does not fit the 8 MiB video RAM" >&2
  exit 1
fi

tmp=$out.tmp
cp "$DTB" "$tmp"
fdtput -t s "$tmp" /clcd@10020000 status disabled
fdtput -t s "$tmp" /bus@40000000/motherboard-bus@40000000/iofpga@7,00000000/clcd@1f000 status disabled
node=/framebuffer@${base#0x}
fdtput -c "$tmp" "$node"
fdtput -t s "$tmp" "$node" compatible simple-framebuffer
fdtput -t x "$tmp" "$node" reg "${base#0x}" "$(printf %x $size)"
fdtput -t u "$tmp" "$node" width "$width"
fdtput -t u "$tmp" "$node" height "$height"
fdtput -t u "$tmp" "$node" stride $((width * 2))
fdtput -t s "$tmp" "$node" format r5g6b5
fdtput -t s "$tmp" "$node" status okay
mv "$tmp" "$out"
