#!/usr/bin/env python3
"""The two forms of the built-in memory below the guest, side by side.

    builtin_memory.py --source DIR --dtb DTB --work DIR

A probe (a guest shell script in the updater's place) looks at what the
updater relies on, on a blank 1 GiB image with a host read error (blkdebug)
at one sector: /dev/mmcblk0 a block device, /sys/block/mmcblk0/size its
sectors, no /dev/mmcblk0pN until a table is written and re-read
(BLKRRPART), then each partition with its size, a sector written by the
host read back, and the failing sector read. Both forms must show the same
names, sizes and bytes; the SD card hands the guest the failing sector's
stale bytes, the virtio form fails the read with EIO.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "vm"))
import blkfaults  # noqa: E402
import vmguest  # noqa: E402

# The partitions the probe writes, (first sector, sectors), and the sectors
# it reads: one the host marked, one whose reads fail on the host.
TABLE = ((2048, 204800), (206848, 409600))
MARKED, FAILING = 1500000, 1600000
MARK = b"VIRTIO-OR-SD-MARK"

PROBE = r"""#!/bin/busybox sh
say() { echo "@@PROBE $*"; }
[ -b /dev/mmcblk0 ] && say "disk is a block device"
say "size $(cat /sys/block/mmcblk0/size)"
[ -e /dev/mmcblk0p1 ] || say "no partition 1 before the table"
dd if=/vm/mbr of=/dev/mmcblk0 bs=512 count=1 conv=fsync 2>/dev/null && say "table written"
blockdev --rereadpt /dev/mmcblk0 && say "table re-read"
for n in 1 2 3; do
  if [ -b /dev/mmcblk0p$n ]; then say "partition $n $(blockdev --getsz /dev/mmcblk0p$n)"; fi
done
say "marked $(dd if=/dev/mmcblk0 bs=512 skip=$MARKED count=1 2>/dev/null | head -c $MARK_BYTES)"
if dd if=/dev/mmcblk0 of=/dev/null bs=512 skip=$FAILING count=1 2>/dev/null; then
  say "failing sector read"
else
  say "failing sector: read error"
fi
"""


def common(sectors):
    """What both forms must show."""
    lines = ["disk is a block device", "size %d" % sectors, "no partition 1 before the table",
             "table written", "table re-read"]
    lines += ["partition %d %d" % (n, size) for n, (_, size) in enumerate(TABLE, 1)]
    return lines + ["marked " + MARK.decode()]


def main():
    p = vmguest.script_arguments(__doc__, updater=False, devsim=False, updpkg=False, source=True)
    args = p.parse_args()
    work = args.work
    subprocess.run(["rm", "-rf", work], check=True)
    os.makedirs(work)

    # The table, made by sfdisk on a scratch image: its first sector.
    scratch = vmguest.blank_sd(os.path.join(work, "scratch.img"))
    table = "label: dos\n" + "".join("%d,%d,83\n" % t for t in TABLE)
    subprocess.run(["sfdisk", "-q", scratch], input=table.encode(), check=True)
    mbr = os.path.join(work, "mbr")
    with open(scratch, "rb") as f, open(mbr, "wb") as out:
        out.write(f.read(512))
    os.remove(scratch)
    probe = os.path.join(work, "probe")
    with open(probe, "w") as f:
        f.write(PROBE)
    initrd = vmguest.initramfs(os.path.join(work, "probe.cpio.gz"), probe, "0", "-",
                               env=dict(MARKED=MARKED, FAILING=FAILING, MARK_BYTES=len(MARK)),
                               add=[(mbr, "/vm/mbr")])
    rules = os.path.join(work, "blkdebug.conf")
    with open(rules, "w") as f:
        f.write(blkfaults.rule("read", FAILING))

    failures = 0
    for form, failing in (("sd", "failing sector read"), ("virtio", "failing sector: read error")):
        image = vmguest.blank_sd(os.path.join(work, form + ".img"))
        with open(image, "r+b") as f:
            f.seek(MARKED * 512)
            f.write(MARK)
        r = vmguest.Guest(initrd, args.dtb, image, os.path.join(work, form), timeout=180,
                          sd_options={"file": "blkdebug:%s:%s" % (rules, image)}, mmc=form).run()
        if not r.ok:
            print("FAIL  %s: the probe did not run to its end: %s" % (form, r.why))
            failures += 1
            continue
        said = [l[len("@@PROBE "):] for l in r.stdout.decode().splitlines()
                if l.startswith("@@PROBE ")]
        want = common(vmguest.SECTORS) + [failing]
        ok = said == want
        print("%s  %s: %s" % ("ok   " if ok else "FAIL ", form, "; ".join(said)))
        if not ok:
            print("      want: %s" % "; ".join(want))
            failures += 1
    if failures:
        return 1
    print("builtin-memory: the same names, sizes and bytes on both forms; only virtio reports "
          "the host's read error")
    return 0


if __name__ == "__main__":
    sys.exit(main())
