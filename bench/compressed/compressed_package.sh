#!/usr/bin/env bash
# Compressed packages against plain ones, on a file-system image of real
# files (not pass/fail; it prints figures):
#   1. package size at zstd levels 3, 9 and 19 against the plain package, and
#      the time updpkg create takes at each;
#   2. how often a 4-byte-aligned word of the compressed payload begins with
#      a tag of the table ("fs", "kn", ...): what a reader that scans the
#      records for tag words would take for modules;
#   3. a simulated 256 MiB file system: one whole updater-sim run from the
#      compressed package, against two sha256sum of the plain payload,
#      zstd -d of the payload compressed whole, dd of the plain bytes into
#      the partition in 256 KiB blocks and cmp of them (each once, by
#      /usr/bin/time; time them side by side with any timer that alternates
#      the two commands: the script leaves both ready in WORK).
#
#   bench/compressed/compressed_package.sh BUILD_DIR [WORK] [MIB]
# BUILD_DIR: a default build (build/default). MIB: the image's size, 400.
# The image holds the files of `sources` below, in the order find lists
# them, up to about 80 % of the image.
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
mib=${3:-400}
updpkg=$build/tools/updpkg
devsim=$build/sim/devsim
updater_sim=$build/updater/updater-sim
mkdir -p "$work"
cd "$work"

# What a device's root file system holds: programs and libraries, a Python
# standard library, locales, time zones, Perl's modules; files already
# compressed (manual pages, archives, pictures) left out, as a device keeps
# none of them.
sources=(/usr/bin /usr/sbin /usr/lib/x86_64-linux-gnu /usr/lib/python3* /usr/share/locale
         /usr/share/i18n /usr/share/zoneinfo /usr/share/perl /usr/lib/gcc /usr/share)
# image NAME MIB: an ext4 image of real files.
image() {
  local name=$1 size=$2
  [ -f "$name" ] && return
  rm -rf "stage-$name" && mkdir "stage-$name"
  local budget=$((size * 1024 * 1024 * 8 / 10)) used=0 f s
  while IFS= read -r -d '' f; do
    s=$(stat -c %s "$f")
    [ $((used + s)) -gt $budget ] && continue
    [ $((budget - used)) -lt 65536 ] && break
    mkdir -p "stage-$name/$(dirname "$f")"
    cp -p "$f" "stage-$name/$f" 2>/dev/null || continue
    used=$((used + s))
  done < <(find "${sources[@]}" -type f -size -64M \
             -not \( -name '*.gz' -o -name '*.xz' -o -name '*.bz2' -o -name '*.zst' \
                    -o -name '*.jar' -o -name '*.zip' -o -name '*.png' -o -name '*.jpg' \) \
             -print0 2>/dev/null)
  truncate -s "${size}M" "$name"
  mkfs.ext4 -q -F -d "stage-$name" "$name"
  echo "$name: ${size} MiB ext4, $(du -sm "stage-$name" | cut -f1) MiB of files from ${sources[*]}"
  rm -rf "stage-$name"
}

image fs.img "$mib"
plain=$(stat -c %s fs.img)
"$updpkg" create --force -q --project Velmora-6 --oem-version 2 plain.pkg fs=fs.img:2
base=$(stat -c %s plain.pkg)
echo "plain package: $base bytes"
for level in 3 9 19; do
  start=$(date +%s.%N)
  "$updpkg" create --force -q --compress="$level" --project Velmora-6 --oem-version 2 \
    "z$level.pkg" fs=fs.img:2
  end=$(date +%s.%N)
  size=$(stat -c %s "z$level.pkg")
  python3 -c "print('level %2d: %d bytes, %.3f of the plain package, created in %.1f s' % \
    ($level, $size, $size / $base, $end - $start))"
done

# Tag words the frames hold at 4-byte alignment, counted from the first
# frame's byte (any alignment finds about as many).
python3 - z19.pkg <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
first = struct.unpack_from("<i", data, 40 + 16 + 12)[0]  # the first entry's frames
body = data[first:]
tags = [b"boot", b"hard", b"oem", b"rckn", b"rcfs", b"kn", b"logo", b"fs"]
hits = sum(1 for at in range(0, len(body) - 3, 4) if any(body[at:at + len(t)] == t for t in tags))
print("compressed payload of %d bytes: %d words at 4-byte alignment begin with a tag" %
      (len(body), hits))
PY
# The simulated 256 MiB file system, for the timed pair.
image fs256.img 256
"$updpkg" create --force -q --project Velmora-6 --oem-version 2 --compress plain256.z.pkg fs=fs256.img:2
zstd -q -f -19 -o fs256.img.zst fs256.img
rm -rf dev card && mkdir card
cp plain256.z.pkg card/update.pkg
"$devsim" create --size 1G --project Velmora-6 --version oem=1 --version fs=1 --card card dev >/dev/null
cp dev/dev/mmcblk0 fresh.img
# Where the updater writes the file system on this device.
at=$("$updpkg" info --json dev | python3 -c '
import json, sys
print([m for m in json.load(sys.stdin)["map"]["modules"] if m["module"] == "FileSystem"][0]["at"])')
cat >run-compressed.sh <<SH
#!/bin/sh
# One whole updater-sim run from the compressed package, on a fresh device:
# the updater alone, without devsim's own check of the device before a run.
cp --sparse=always $work/fresh.img $work/dev/dev/mmcblk0
# Its status is 1 for a success as for a failure: its end line tells them.
DEVSIM_ROOT=$work/dev $updater_sim 0 /mnt/updatesd/update.pkg | grep -c 'The End' >/dev/null
SH
cat >run-reference.sh <<SH
#!/bin/sh
# Two sha256sum of the plain payload, zstd -d, dd into partition 2, cmp.
cp --sparse=always $work/fresh.img $work/ref.img
sha256sum $work/fs256.img >/dev/null
zstd -q -d -c $work/fs256.img.zst | dd of=$work/ref.img bs=256K seek=$((at / 262144)) conv=notrunc status=none
sha256sum $work/fs256.img >/dev/null
exec cmp -n $(stat -c %s fs256.img) -i $at:0 $work/ref.img $work/fs256.img
SH
chmod +x run-compressed.sh run-reference.sh
for side in compressed reference; do
  /usr/bin/time -f "$side: %e s wall, %U s user, %S s sys, %M KiB peak" "./run-$side.sh"
done
echo "work folder: $work"
