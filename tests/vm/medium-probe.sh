#!/bin/bash
# The real kernel's page cache against the writer's check from the medium:
# builds tests/vm/medium_probe.cpp for the guest, runs it on a card with
# partition 1 at 512 MiB, and checks what it saw and what the card holds.
#
#   tests/vm/medium-probe.sh SOURCE_DIR DTB WORK_DIR
set -euo pipefail
src=$1 dtb=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
arm-linux-gnueabihf-g++ -std=c++17 -O2 -static -Wall -Wextra -Werror \
  -o "$work/probe" "$src/tests/vm/medium_probe.cpp"
truncate -s 1G "$work/sd.img"
printf 'label: dos\n1048576,262144,83\n' | sfdisk -q "$work/sd.img"
"$src/vm/build-initramfs.sh" --updater "$work/probe" --mode 0 --package /none "$work/probe.cpio.gz"
"$src/vm/run-guest.sh" --initrd "$work/probe.cpio.gz" --dtb "$dtb" --sd "$work/sd.img" \
  --out "$work/out" --timeout 180 >/dev/null
out=$work/out/stdout
cat "$out"
length=$((3000 + 1048576))
failures=0
expect() {
  grep -qxF "@@PROBE $1" "$out" || { echo "medium-probe: expected \"$1\"" >&2; failures=$((failures + 1)); }
}
# Without advice the disk's cache answers: a read-back there checks memory.
expect "exact: cached $length of $length"
expect "widened: cached $length of $length"
# Widened to 64 KiB, every byte comes from the medium.
expect "widened: advice 0, medium $length of $length"
# The exact range leaves its partly covered end pages cached (reported only).
grep '^@@PROBE exact: advice' "$out" || true
# What the probe read from the medium is what the card holds.
python3 - "$work/sd.img" "$length" <<'PY' || failures=$((failures + 1))
import sys
image, length = sys.argv[1], int(sys.argv[2])
with open(image, 'rb') as f:
    for round in range(2):
        at = (600 << 20) + round * (8 << 20) + 1024
        f.seek(at)
        if f.read(length) != b'B' * length:
            sys.exit(f"medium-probe: the card does not hold the partition's bytes at {at}")
PY
[ "$failures" -eq 0 ] || exit 1
echo "medium-probe: after the flush and the widened advice, reads come from the medium"
