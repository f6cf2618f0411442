#!/usr/bin/env python3
"""Benchmark on the real kernel: the read-back from the medium, and the
module write against dd + sync. Not a test: it prints figures.

    vm/bench.py --dtb DTB --devsim DEVSIM --updpkg UPDPKG --work DIR [--pairs N]
    vm/bench.py --profile device --dtb DTB --devsim DEVSIM --updpkg UPDPKG --work DIR
                [--rounds N] [--rev REV]

Builds the ARM updater twice from this source tree: as it is, and with the
second read of each module from the medium left out (the flush and the
dropping of the cached pages stay; the build is the benchmark's own, nothing
in the product). One guest then runs, for a 64 MiB file system and for a
6 MiB Kernel (written in 512-byte chunks), N interleaved pairs of whole
updates of a 1 GiB card whose version block is put back before each run:

    full     the updater as it is
    noread   the same without the second read
    idle     noread with a package whose one module is up to date: what a run
             costs besides the write (partition step and its two one-second
             waits, the package, the panel)
    dd       dd of the same bytes to the same place in the module's chunk
             size, then sync
    read     a sequential read of the written bytes from the medium (the
             page cache dropped first)

and prints for each pair: full/noread; (full - noread)/read, the second
read's cost in sequential reads of the written bytes (at most 1 is the
goal); (noread - idle)/dd, the write itself against dd + sync (at most 1.1).

--profile device: the device's speeds and memory (DEVICE_SPEEDS, in the
README), in one guest of 128 MiB whose card is a FAT disk of its own; N
interleaved rounds (--rounds, default 3) of the verified update of a package
with a 128 MiB file system and a 6 MiB Kernel (a manifest, the version block
put back first), its unavoidable I/O with dd (the payloads read from the
card twice, written to the MMC once, read back once), and the careful user's
script for the same guarantees (sha256sum -c, dd, sync, the caches dropped,
cmp). Prints each round, the medians of update/unavoidable and
update/script, and the updater's CPU share (its user and system time over
its wall time). --rev builds the updater of another commit (e.g. a branch).
"""

import os
import re
import shutil
import statistics
import subprocess
import sys

import vmguest
from vmguest import MIB, run


GUEST_SCRIPT = r"""#!/bin/busybox sh
# The benchmark inside the guest; its output is the run's standard output.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin VM_NO_REBOOT=1
now() { cut -d' ' -f1 /proc/uptime; }
quiet() { echo 3 >/proc/sys/vm/drop_caches; }
put_sector() { dd if=$1 of=@DISK@ bs=@SB@ seek=@VSECTOR@ count=1 conv=fsync 2>/dev/null; sync; quiet; }
dd if=@DISK@ of=/tmp/old.sector bs=@SB@ skip=@VSECTOR@ count=1 2>/dev/null
timed() {  # NAME COMMAND...: prints "NAME SECONDS STATUS MODULES-WRITTEN"
  name=$1; shift
  a=$(now); "$@" >/tmp/last.out 2>&1; s=$?; b=$(now)
  w=$(grep -c -E 'Updating (FileSystem|Kernel)[.][.][.]$' /tmp/last.out)
  echo "$name $(awk -v a=$a -v b=$b 'BEGIN { printf "%.2f", b - a }') $s $w"
}
case_run() {  # CASE PACKAGE DDCOMMAND READCOMMAND
  c=$1 pkg=$2
  i=1
  while [ $i -le @PAIRS@ ]; do
    for which in $( [ $((i % 2)) -eq 1 ] && echo "full noread" || echo "noread full"); do
      put_sector /tmp/old.sector
      timed "$c $i $which" /bench/updater-$which 0 $pkg
      grep -q "The End" /tmp/last.out || { echo "$c $which did not end well"; cat /tmp/last.out; }
    done
    put_sector /tmp/old.sector
    timed "$c $i idle" /bench/updater-noread 0 @CARD@/idle.pkg
    quiet
    timed "$c $i dd" /bin/busybox sh -c "$3 && sync"
    quiet
    timed "$c $i read" /bin/busybox sh -c "$4"
    i=$((i + 1))
  done
}
case_run fs @CARD@/fs.pkg \
  "dd if=/bench/fs.img of=@FSPART@ bs=@FSCHUNK@ 2>/dev/null" \
  "dd if=@FSPART@ of=/dev/null bs=1048576 count=@FSMIB@ 2>/dev/null"
case_run kn @CARD@/kn.pkg \
  "dd if=/bench/kn.bin of=@KNDISK@ bs=@KNCHUNK@ seek=@KNSEEK@ 2>/dev/null" \
  "dd if=@KNDISK@ of=/dev/null bs=1048576 skip=@KNMIB@ count=@KNSIZE@ 2>/dev/null"
echo "bench done"
"""


def build(source, work, name, patch, rev="HEAD"):
    """The ARM updater from the source tree's last commit (or REV), with or
    without the second read."""
    src = os.path.join(work, "src-" + name)
    os.makedirs(src)
    archive = subprocess.run(["git", "-C", source, "archive", rev], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", src], input=archive, check=True)
    if patch:
        path = os.path.join(src, "storage", "module_writer.cpp")
        text = open(path).read()
        anchor = ("  for (int64_t at = 0; at < n;) {\n"
                  "    const size_t k = static_cast<size_t>(std::min<int64_t>(c->mediumBlock")
        if anchor not in text:
            raise SystemExit("bench: the medium read in storage/module_writer.cpp moved; "
                             "update the benchmark's patch")
        text = text.replace(anchor, "  return 1;  // benchmark build: no second read\n" + anchor)
        open(path, "w").write(text)
    out = os.path.join(work, "armhf-" + name)
    with open(out + ".log", "w") as log:
        run(["cmake", "--preset", "armhf", "-B", out], cwd=src, stdout=log, stderr=log)
        run(["cmake", "--build", out, "--target", "updater"], stdout=log, stderr=log)
    return os.path.join(out, "updater", "updater")


# The device profile's speeds, one qemu throttling setting each (bytes per
# second; the README names their sources), and the guest's memory: too small
# to keep a 128 MiB payload cached.
DEVICE_SPEEDS = {"card": {"throttling.bps-read": 20000000},
                 "mmc": {"throttling.bps-write": 15000000, "throttling.bps-read": 40000000}}
DEVICE_MEMORY = "128M"
CARD_MIB = 512

DEVICE_SCRIPT = r"""#!/bin/busybox sh
# The device profile inside the guest; its output is the run's standard output.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin VM_NO_REBOOT=1
now() { cut -d' ' -f1 /proc/uptime; }
quiet() { sync; echo 3 >/proc/sys/vm/drop_caches; }
card=@CARD@
dd if=@DISK@ of=/tmp/old.sector bs=512 skip=@VSECTOR@ count=1 2>/dev/null
# Children's user and system seconds so far: the shell's own times (its
# second line), taken in this shell, not in a subshell that has no children.
cpu() { times >/tmp/times; sed -n 2p /tmp/times | awk '{ gsub("m", " "); gsub("s", ""); print $1 * 60 + $2 + $3 * 60 + $4 }'; }
timed() {  # NAME COMMAND...: prints "NAME SECONDS 0 CPU STATUS"
  name=$1; shift
  quiet
  cpu >/tmp/c0; a=$(now); "$@" >/tmp/last.out 2>&1; s=$?; b=$(now); cpu >/tmp/c1
  echo "$name $(awk -v a=$a -v b=$b -v c=$(cat /tmp/c0) -v d=$(cat /tmp/c1) 'BEGIN { printf "%.2f %d %.2f", b - a, 0, d - c }') $s"
}
unavoidable() {
  dd if=$card/fs.img of=/dev/null bs=1M 2>/dev/null &&
  dd if=$card/kn.bin of=/dev/null bs=1M 2>/dev/null &&
  dd if=$card/fs.img of=@FSPART@ bs=1M conv=fsync 2>/dev/null &&
  dd if=$card/kn.bin of=@DISK@ bs=4096 seek=@KN4K@ conv=fsync 2>/dev/null && quiet &&
  dd if=@FSPART@ of=/dev/null bs=1M count=@FSMIB@ 2>/dev/null &&
  dd if=@DISK@ of=/dev/null bs=4096 skip=@KN4K@ count=@KN4KS@ 2>/dev/null
}
careful() {
  (cd $card && sha256sum -c sums.txt >/dev/null) &&
  dd if=$card/fs.img of=@FSPART@ bs=1M 2>/dev/null &&
  dd if=$card/kn.bin of=@DISK@ bs=4096 seek=@KN4K@ 2>/dev/null && sync && quiet &&
  dd if=@FSPART@ bs=1M count=@FSMIB@ 2>/dev/null | cmp - $card/fs.img &&
  dd if=@DISK@ bs=4096 skip=@KN4K@ count=@KN4KS@ 2>/dev/null | cmp - $card/kn.bin
}
i=1
while [ $i -le @ROUNDS@ ]; do
  case $((i % 3)) in
    1) order="update unavoidable careful" ;;
    2) order="unavoidable careful update" ;;
    0) order="careful update unavoidable" ;;
  esac
  for w in $order; do
    if [ $w = update ]; then
      dd if=/tmp/old.sector of=@DISK@ bs=512 seek=@VSECTOR@ count=1 conv=fsync 2>/dev/null
      timed "round $i update" /bench/updater 0 $card/dev.pkg
      grep -q "The End" /tmp/last.out || { echo "the update did not end well"; cat /tmp/last.out; }
    else
      timed "round $i $w" $w
    fi
  done
  i=$((i + 1))
done
echo "profile done"
"""


def device_profile(args):
    """The device-speed profile: one guest, interleaved rounds."""
    sys.path.insert(0, vmguest.HERE)
    import blkfaults  # the card's FAT image
    work = args.work
    updater = build(args.source, work, "device", False, args.rev)
    extra = os.path.join(work, "extra")
    os.makedirs(extra)
    fs = os.path.join(extra, "fs.img")
    run(["mkfs.fat", "-C", "-n", "PROFILE", "-i", "12345678", fs, str(args.fs_mib * 1024)],
        stdout=subprocess.DEVNULL)
    # A file system that is full of data, as a firmware image is.
    with open(fs, "r+b") as f:
        f.seek(4 * MIB)
        f.write(vmguest.payload("fs-data", args.fs_mib * MIB - 4 * MIB))
    kn = os.path.join(extra, "kn.bin")
    with open(kn, "wb") as f:
        f.write(vmguest.payload("kn", args.kn_mib * MIB))
    pkg = vmguest.package(args.updpkg, os.path.join(extra, "dev.pkg"),
                          ["fs=%s:2" % fs, "kn=%s:2" % kn])
    files = []
    for name, path in (("dev.pkg", pkg), ("fs.img", fs), ("kn.bin", kn)):
        with open(path, "rb") as f:
            files.append((name, f.read()))
    sums = "".join("%s  %s\n" % (subprocess.run(["sha256sum", p], check=True, capture_output=True,
                                               text=True).stdout.split()[0], n)
                   for n, p in (("fs.img", fs), ("kn.bin", kn)))
    files.append(("sums.txt", sums.encode()))
    card = os.path.join(work, "card.img")
    blkfaults.fat_card(card, files, CARD_MIB)
    empty = os.path.join(work, "empty-card")
    os.makedirs(empty)
    sd = vmguest.sparse_copy(vmguest.older_device(work, args.devsim, empty),
                             os.path.join(work, "sd.img"))
    dmap = vmguest.device_map(args.updpkg, sd)
    fsm, knm = dmap.module("fs"), dmap.module("kn")
    if knm["at"] % 4096:
        raise SystemExit("bench: the Kernel's region does not start at a page")
    script = os.path.join(work, "profile.sh")
    text = DEVICE_SCRIPT
    for name, value in (("DISK", dmap.paths["disk"]), ("FSPART", fsm["target"]),
                        ("CARD", dmap.paths["card"]), ("VSECTOR", dmap.version_block["sector"]),
                        ("ROUNDS", args.rounds), ("KN4K", knm["at"] // 4096),
                        ("KN4KS", args.kn_mib * MIB // 4096), ("FSMIB", args.fs_mib)):
        text = text.replace("@%s@" % name, str(value))
    with open(script, "w") as f:
        f.write(text)
    os.chmod(script, 0o755)
    initrd = vmguest.initramfs(os.path.join(work, "guest.cpio.gz"), script, "0",
                               dmap.paths["card"] + "/dev.pkg", None,
                               add=[(updater, "/bench/updater")],
                               card_disk=True)
    drive = dict(id="card", file=card, format="raw")
    drive.update(DEVICE_SPEEDS["card"])
    r = vmguest.Guest(initrd, args.dtb, sd, os.path.join(work, "run"), timeout=6000,
                      memory=DEVICE_MEMORY, sd_options=DEVICE_SPEEDS["mmc"], drives=[drive]).run()
    if not r.ok:
        raise SystemExit("bench: %s" % r.why)
    t, cpu = {}, {}
    for line in r.stdout.decode().splitlines():
        m = re.match(r"^round (\d+) (\w+) ([\d.]+) \d+ ([\d.]+) (\d+)$", line)
        if m:
            i, which = int(m.group(1)), m.group(2)
            # The updater's success is 1 (its result); the script checks "The End".
            if m.group(5) != ("1" if which == "update" else "0"):
                raise SystemExit("bench: round %d %s failed with status %s" % (i, which, m.group(5)))
            t[(i, which)] = float(m.group(3))
            cpu[(i, which)] = float(m.group(4))
        elif line:
            print("guest: " + line)
            if "did not end well" in line:
                raise SystemExit("bench: an update of the profile did not end well")
    print("device profile (%d MiB file system, %d MiB Kernel; card reads %s B/s, MMC writes %s "
          "B/s and reads %s B/s, guest memory %s):" %
          (args.fs_mib, args.kn_mib, DEVICE_SPEEDS["card"]["throttling.bps-read"],
           DEVICE_SPEEDS["mmc"]["throttling.bps-write"], DEVICE_SPEEDS["mmc"]["throttling.bps-read"],
           DEVICE_MEMORY))
    r1, r2, share = [], [], []
    for i in range(1, args.rounds + 1):
        u, n, c = t[(i, "update")], t[(i, "unavoidable")], t[(i, "careful")]
        r1.append(u / n)
        r2.append(u / c)
        share.append(cpu[(i, "update")] / u)
        print("  round %d: update %.1f s (CPU %.1f s), unavoidable I/O %.1f s, careful script "
              "%.1f s; update/unavoidable %.3f, update/script %.3f" %
              (i, u, cpu[(i, "update")], n, c, r1[-1], r2[-1]))
    print("  median: update/unavoidable %.3f (goal <= 1.15), update/script %.3f (goal <= 0.8), "
          "updater CPU share %.0f %%" % (statistics.median(r1), statistics.median(r2),
                                         100 * statistics.median(share)))
    return 0


def main():
    p = vmguest.script_arguments(__doc__, updater=False, source=True)
    p.add_argument("--pairs", type=int, default=4)
    p.add_argument("--fs-mib", type=int, default=64, help="the file system's size")
    p.add_argument("--kn-mib", type=int, default=6, help="the Kernel's size")
    p.add_argument("--profile", choices=["writer", "device"], default="writer")
    p.add_argument("--rounds", type=int, default=3, help="the device profile's rounds")
    p.add_argument("--rev", default="HEAD", help="the device profile's updater: this commit")
    args = p.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    if args.profile == "device":
        if args.fs_mib == 64:
            args.fs_mib = 128
        return device_profile(args)
    work = args.work
    full = build(args.source, work, "full", False)
    noread = build(args.source, work, "noread", True)

    card = os.path.join(work, "card")
    extra = os.path.join(work, "extra")
    os.makedirs(card)
    os.makedirs(extra)
    fs = os.path.join(extra, "fs.img")
    run(["mkfs.fat", "-C", "-n", "BENCH", "-i", "12345678", fs, str(args.fs_mib * 1024)],
        stdout=subprocess.DEVNULL)
    kn = os.path.join(extra, "kn.bin")
    with open(kn, "wb") as f:
        f.write(vmguest.payload("kn", args.kn_mib * MIB))
    hard = os.path.join(extra, "hard.bin")
    with open(hard, "wb") as f:
        f.write(vmguest.payload("hard", 1024))
    for name, record in (("fs.pkg", "fs=%s:2" % fs), ("kn.pkg", "kn=%s:2" % kn),
                         ("idle.pkg", "hard=%s:1" % hard)):
        vmguest.package(args.updpkg, os.path.join(card, name), [record],
                        ["--project", vmguest.PROJECT, "--oem-version", "1"])
    sd = vmguest.sparse_copy(vmguest.older_device(work, args.devsim, card),
                             os.path.join(work, "sd.img"))

    script = os.path.join(work, "bench.sh")
    # Every place and path from the device map; the dd runs write in the
    # module's own chunk size.
    dmap = vmguest.device_map(args.updpkg, sd)
    fsm, knm = dmap.module("fs"), dmap.module("kn")
    text = GUEST_SCRIPT
    for name, value in (("DISK", dmap.paths["disk"]), ("SB", dmap.sector_bytes),
                        ("VSECTOR", dmap.version_block["sector"]), ("PAIRS", args.pairs),
                        ("CARD", dmap.paths["card"]), ("FSPART", fsm["target"]),
                        ("FSCHUNK", fsm["chunk"]), ("KNDISK", knm["target"]),
                        ("KNCHUNK", knm["chunk"]), ("KNSEEK", knm["at"] // knm["chunk"]),
                        ("KNMIB", knm["at"] // MIB), ("FSMIB", args.fs_mib),
                        ("KNSIZE", args.kn_mib)):
        text = text.replace("@%s@" % name, str(value))
    with open(script, "w") as f:
        f.write(text)
    os.chmod(script, 0o755)
    initrd = vmguest.initramfs(os.path.join(work, "guest.cpio.gz"), script, "0",
                               dmap.paths["card"] + "/fs.pkg", card,
                               add=[(full, "/bench/updater-full"), (noread, "/bench/updater-noread"),
                                    (fs, "/bench/fs.img"), (kn, "/bench/kn.bin")])
    r = vmguest.Guest(initrd, args.dtb, sd, os.path.join(work, "run"), timeout=3000,
                      memory="512M").run()
    if not r.ok:
        raise SystemExit("bench: %s" % r.why)
    lines = r.stdout.decode().splitlines()
    t = {}
    for line in lines:
        m = re.match(r"^(fs|kn) (\d+) (\w+) ([\d.]+) (\d+) (\d+)$", line)
        if m:
            case, i, which = m.group(1), int(m.group(2)), m.group(3)
            t[(case, i, which)] = float(m.group(4))
            # Each update run must write its module, but the idle one.
            wrote = int(m.group(6))
            if which in ("full", "noread", "idle") and wrote != (which != "idle"):
                raise SystemExit("bench: the %s run of %s pair %d wrote %d modules" %
                                 (which, case, i, wrote))
        else:
            print("guest: " + line)
    for case, what in (("fs", "%d MiB file system, 256 KiB chunks" % args.fs_mib),
                       ("kn", "%d MiB Kernel, 512-byte chunks" % args.kn_mib)):
        print("%s (%s):" % (case, what))
        r1, r2, r3 = [], [], []
        for i in range(1, args.pairs + 1):
            g = lambda w: t[(case, i, w)]
            a, b, n, d, r = g("full"), g("noread"), g("idle"), g("dd"), g("read")
            r1.append(a / b)
            r2.append((a - b) / r)
            r3.append((b - n) / d)
            print("  pair %d: full %.2f s, noread %.2f s, idle %.2f s, dd+sync %.2f s, read %.2f s;"
                  " full/noread %.3f, second read %.2f reads, write/dd %.3f" %
                  (i, a, b, n, d, r, r1[-1], r2[-1], r3[-1]))
        print("  median: full/noread %.3f, second read %.2f sequential reads, write/(dd+sync) %.3f"
              % (statistics.median(r1), statistics.median(r2), statistics.median(r3)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
