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
updates of a 1 GiB card whose version block is put back before each run and
whose module region is given other bytes first (the writer skips the blocks
the medium holds), so that every block is written:

    full     the updater as it is
    noread   the same without the second read
    idle     noread with a package whose one module is up to date: what a run
             costs besides the write (partition step and its two one-second
             waits, the package, the panel)
    held     noread with the same package again, the module's region holding
             it: idle and the medium pass (the region read and hashed before
             the write, to skip the blocks the medium holds), nothing written
    dd       dd of the same bytes to the same place in the module's chunk
             size, then sync
    read     a sequential read of the written bytes from the medium (the
             page cache dropped first)

and prints for each pair: full/noread; (full - noread)/read, the second
read's cost in sequential reads of the written bytes (at most 1 is the
goal); (noread - idle)/dd, the write itself against dd + sync (at most 1.1);
(noread - held)/dd, the same without the medium pass; and (held - idle)/read,
the medium pass in sequential reads.
It fails when an update writes less than its whole module to the MMC (the
disk's own count). --rev builds the updater of another commit; --base REV
adds REV's updater to every pair (in turns with the two others) and prints
its second read and full/base.

--profile device: the device's speeds and memory (DEVICE_SPEEDS, in the
README), in one guest of 128 MiB whose card is a FAT disk of its own; N
interleaved rounds (--rounds, default 3) of the verified update of a package
with a 400 MiB file system (an ext4 image filled to within a few blocks
of full with the files of Debian armhf packages, PROFILE_PACKAGES, made the
same on every run; the level-19 ratio printed) and a 6 MiB Kernel (a
manifest, the version block put back first), the same payloads packaged with --compress (--compress
LEVELS, default 19; "" for none), its unavoidable I/O with dd (the payloads
read from the card twice, written to the MMC once, read back once), and the
careful user's script for the same guarantees (sha256sum -c, dd, sync, the
caches dropped, cmp). Prints each round, the medians of update/unavoidable,
update/script and compressed/plain, and the updater's CPU share (its user
and system time over its wall time). --rev builds the updater of another
commit (e.g. a branch).
"""

import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import vmguest
from vmguest import MIB, run


GUEST_SCRIPT = r"""#!/bin/busybox sh
# The benchmark inside the guest; its output is the run's standard output.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin VM_NO_REBOOT=1
now() { cut -d' ' -f1 /proc/uptime; }
quiet() { echo 3 >/proc/sys/vm/drop_caches; }
put_sector() { dd if=$1 of=@DISK@ bs=@SB@ seek=@VSECTOR@ count=1 conv=fsync 2>/dev/null; sync; quiet; }
dd if=@DISK@ of=/tmp/old.sector bs=@SB@ skip=@VSECTOR@ count=1 2>/dev/null
# Sectors written to the built-in memory so far.
mmc_w() { awk '{ print $7 }' /sys/block/mmcblk0/stat; }
timed() {  # NAME COMMAND...: prints "NAME SECONDS STATUS MODULES-WRITTEN MMC-BYTES"
  name=$1; shift
  w0=$(mmc_w)
  a=$(now); "$@" >/tmp/last.out 2>&1; s=$?; b=$(now)
  sync; w1=$(mmc_w)
  w=$(grep -c -E 'Updating (FileSystem|Kernel)[.][.][.]$' /tmp/last.out)
  echo "$name $(awk -v a=$a -v b=$b 'BEGIN { printf "%.2f", b - a }') $s $w $(( (w1 - w0) * 512 ))"
}
scrub() {  # DEVICE FIRST-PAGE PAGES: other bytes there (a seeded MiB again and again)
  j=0
  while [ $j -lt $3 ]; do
    dd if=/bench/other.bin of=$1 bs=4096 seek=$(($2 + j)) count=256 2>/dev/null
    j=$((j + 256))
  done
  sync
}
rotate() {  # N WORD...: the words, the first N - 1 of them moved to the end
  n=$1; shift
  while [ $n -gt 1 ]; do first=$1; shift; set -- "$@" "$first"; n=$((n - 1)); done
  echo "$*"
}
case_run() {  # CASE PACKAGE DDCOMMAND READCOMMAND SCRUBCOMMAND
  c=$1 pkg=$2
  i=1
  while [ $i -le @PAIRS@ ]; do
    # The updaters in turns: each pair starts with the next one.
    for which in $(rotate $i @WHICH@); do
      # Other bytes in the module's region first: the writer skips the
      # blocks the medium holds, and the run before left the package's.
      eval "$5"
      put_sector /tmp/old.sector
      timed "$c $i $which" /bench/updater-$which 0 $pkg
      grep -q "The End" /tmp/last.out || { echo "$c $which did not end well"; cat /tmp/last.out; }
    done
    put_sector /tmp/old.sector
    timed "$c $i held" /bench/updater-noread 0 $pkg
    grep -q "The End" /tmp/last.out || { echo "$c held did not end well"; cat /tmp/last.out; }
    put_sector /tmp/old.sector
    timed "$c $i idle" /bench/updater-noread 0 @CARD@/idle.pkg
    quiet
    timed "$c $i dd" /bin/busybox sh -c "$3 && sync"
    quiet
    timed "$c $i read" /bin/busybox sh -c "$4"
    i=$((i + 1))
  done
}
# The partition table first: until the kernel has partition 2, a dd to its
# name would make a file in memory, which the updater would then write.
put_sector /tmp/old.sector
/bench/updater-noread 0 @CARD@/idle.pkg >/dev/null 2>&1
[ -b "$(readlink -f @FSPART@)" ] || echo "bench: no partition 2"
case_run fs @CARD@/fs.pkg \
  "dd if=/bench/fs.img of=@FSPART@ bs=@FSCHUNK@ 2>/dev/null" \
  "dd if=@FSPART@ of=/dev/null bs=1048576 count=@FSMIB@ 2>/dev/null" \
  "scrub @FSPART@ 0 $((@FSMIB@ * 256))"
case_run kn @CARD@/kn.pkg \
  "dd if=/bench/kn.bin of=@KNDISK@ bs=@KNCHUNK@ seek=@KNSEEK@ 2>/dev/null" \
  "dd if=@KNDISK@ of=/dev/null bs=4096 skip=@KN4K@ count=@KN4KS@ 2>/dev/null" \
  "scrub @KNDISK@ @KN4K@ @KN4KS@"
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
        # VerifyOnMedium's read of the written runs, after their flush and
        # the drop of their pages.
        anchor = ("    if (DropCachedPages(c->device, from, length) != 0) return DataNotSame();\n")
        if text.count(anchor) != 1:
            raise SystemExit("bench: the medium read in storage/module_writer.cpp moved; "
                             "update the benchmark's patch")
        text = text.replace(anchor, anchor + "    continue;  // benchmark build: no second read\n")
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
# The real layout's partition 2.
PROFILE_FS_MIB = 400
CARD_MIB = 512

DEVICE_SCRIPT = r"""#!/bin/busybox sh
# The device profile inside the guest; its output is the run's standard output.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin VM_NO_REBOOT=1
now() { cut -d' ' -f1 /proc/uptime; }
quiet() { sync; echo 3 >/proc/sys/vm/drop_caches; }
card=@CARD@
dd if=@DISK@ of=/tmp/old.sector bs=@SB@ skip=@VSECTOR@ count=1 2>/dev/null
# Sectors written to the built-in memory so far (the whole disk's count: a
# partition's starts again at each re-read of the table).
mmc_w() { awk '{ print $7 }' /sys/block/mmcblk0/stat; }
# Children's user and system seconds so far: the shell's own times (its
# second line), taken in this shell, not in a subshell that has no children.
cpu() { times >/tmp/times; sed -n 2p /tmp/times | awk '{ gsub("m", " "); gsub("s", ""); print $1 * 60 + $2 + $3 * 60 + $4 }'; }
timed() {  # NAME COMMAND...: prints "NAME SECONDS MMC-BYTES CPU STATUS"
  name=$1; shift
  quiet
  w0=$(mmc_w)
  cpu >/tmp/c0; a=$(now); "$@" >/tmp/last.out 2>&1; s=$?; b=$(now); cpu >/tmp/c1
  sync; w1=$(mmc_w)
  echo "$name $(awk -v a=$a -v b=$b -v c=$(cat /tmp/c0) -v d=$(cat /tmp/c1) 'BEGIN { printf "%.2f", b - a }') $(( (w1 - w0) * 512 )) $(awk -v c=$(cat /tmp/c0) -v d=$(cat /tmp/c1) 'BEGIN { printf "%.2f", d - c }') $s"
}
speed() {  # NAME BYTES COMMAND...: prints "speed NAME BYTES-PER-SECOND"
  name=$1 bytes=$2; shift 2
  quiet
  a=$(now); "$@" 2>/dev/null; b=$(now)
  echo "speed $name $(awk -v a=$a -v b=$b -v n=$bytes 'BEGIN { printf "%.0f", n / (b - a) }')"
}
update() {  # NAME PACKAGE: the version block put back, then the update
  dd if=/tmp/old.sector of=@DISK@ bs=@SB@ seek=@VSECTOR@ count=1 conv=fsync 2>/dev/null
  timed "$1" /bench/updater 0 $2
  grep -q "The End" /tmp/last.out || { echo "the update did not end well"; cat /tmp/last.out; }
}
# The partition table first: until the kernel has partition 2, its name is
# a dangling link that dd would follow into a file in memory.
update setup $card/a.pkg
[ -b "$(readlink -f @FSPART@)" ] || echo "the update did not end well: no partition 2"
# The drives at their throttles, as dd sees them.
speed card-read $((@FSMIB@ * 1048576)) dd if=$card/fsa.img of=/dev/null bs=1M
sleep 1
speed card-read-2MiB-after-a-pause 2097152 dd if=$card/fsb.img of=/dev/null bs=1M count=2
speed mmc-write $((@FSMIB@ * 1048576)) dd if=/dev/zero of=@FSPART@ bs=1M count=@FSMIB@ conv=fsync
speed mmc-read $((@FSMIB@ * 1048576)) dd if=@FSPART@ of=/dev/null bs=1M count=@FSMIB@
# Back to package a's bytes, as the first round expects.
dd if=$card/fsa.img of=@FSPART@ bs=1M conv=fsync 2>/dev/null
# The reference runs write the other package's bytes, so that the device
# holds none of the next full update's blocks.
unavoidable() {  # X: the payloads of package X
  dd if=$card/fs$1.img of=/dev/null bs=1M 2>/dev/null &&
  dd if=$card/kn$1.bin of=/dev/null bs=1M 2>/dev/null &&
  dd if=$card/fs$1.img of=@FSPART@ bs=1M conv=fsync 2>/dev/null &&
  dd if=$card/kn$1.bin of=@DISK@ bs=4096 seek=@KN4K@ conv=fsync 2>/dev/null && quiet &&
  dd if=@FSPART@ of=/dev/null bs=1M count=@FSMIB@ 2>/dev/null &&
  dd if=@DISK@ of=/dev/null bs=4096 skip=@KN4K@ count=@KN4KS@ 2>/dev/null
}
careful() {
  (cd $card && sha256sum -c sums$1.txt >/dev/null) &&
  dd if=$card/fs$1.img of=@FSPART@ bs=1M 2>/dev/null &&
  dd if=$card/kn$1.bin of=@DISK@ bs=4096 seek=@KN4K@ 2>/dev/null && sync && quiet &&
  dd if=@FSPART@ bs=1M count=@FSMIB@ 2>/dev/null | cmp - $card/fs$1.img &&
  dd if=@DISK@ bs=4096 skip=@KN4K@ count=@KN4KS@ 2>/dev/null | cmp - $card/kn$1.bin
}
# full: every block differs; same: the same package again; cut: the last
# tenth of the file system put back to the other package's bytes (and the
# version block to the old one), as a power cut at 90 % of it leaves it.
# zN: the compressed package (level N) of the same payloads, a full update
# too, onto the other package's bytes (written back with dd where the device
# no longer holds them). Odd rounds run them first, even rounds last.
held() {  # Y: the device to hold package Y's payloads
  dd if=$card/fs$1.img of=@FSPART@ bs=1M conv=fsync 2>/dev/null
  dd if=$card/kn$1.bin of=@DISK@ bs=4096 seek=@KN4K@ conv=fsync 2>/dev/null
}
compressed() {  # X Y FIRST: FIRST is 1 when the device holds Y already
  first=$3
  for z in @ZLEVELS@; do
    [ $first = 1 ] || held $2
    first=0
    update "round $i z$z" $card/$1-z$z.pkg
  done
}
updates() {  # X Y
  if [ $((i % 2)) -eq 1 ] && [ -n "@ZLEVELS@" ]; then compressed $1 $2 1; held $2; fi
  update "round $i full" $card/$1.pkg
  update "round $i same" $card/$1.pkg
  dd if=$card/fs$2.img of=@FSPART@ bs=1M skip=@CUTMIB@ seek=@CUTMIB@ conv=fsync 2>/dev/null
  update "round $i cut" $card/$1.pkg
  [ $((i % 2)) -eq 0 ] && compressed $1 $2 0
  :
}
i=1
while [ $i -le @ROUNDS@ ]; do
  if [ $((i % 2)) -eq 1 ]; then x=b y=a; else x=a y=b; fi
  case $((i % 3)) in
    1) order="updates unavoidable careful" ;;
    2) order="unavoidable careful updates" ;;
    0) order="careful updates unavoidable" ;;
  esac
  for w in $order; do
    if [ $w = updates ]; then
      updates $x $y
    else
      timed "round $i $w" $w $y
    fi
  done
  i=$((i + 1))
done
echo "profile done"
"""


# The file systems' fixed facts, so that every run makes the same images.
FS_TIME = 1700000000  # every inode's times, and mke2fs's clock
FS_UUID = {"a": "6f1a0c52-3b7e-4d0a-9c1e-2a5b8d4e7f01", "b": "6f1a0c52-3b7e-4d0a-9c1e-2a5b8d4e7f02"}
FS_HASH_SEED = "0d9c8b7a-6f5e-4d3c-2b1a-098765432100"
# The first file of the file system, the list of its files: one block longer
# in b than in a, so that every later file lies one block further on in b.
FIRST = "0-contents.txt"
# The system partition's packages, in the order their files are laid down:
# the C library, shell and tools; the reader's libraries, fonts, document
# data and dictionary; the scripting languages; locale, time-zone and
# file-type data; the kernel's modules last (KERNEL: the tier's own kernel
# package). NAME:armhf, or NAME for a package of all architectures; each is
# downloaded (vm/fetch.sh --profile) when a file system first reaches it.
KERNEL = "the tier's kernel"
PROFILE_PACKAGES = [
    "busybox-static:armhf", "libc6:armhf", "libstdc++6:armhf", "bash:armhf", "coreutils:armhf",
    "libssl3:armhf", "libglib2.0-0:armhf", "libsqlite3-0:armhf", "libxml2:armhf",
    "libfreetype6:armhf", "libharfbuzz0b:armhf", "libicu72:armhf", "libqt5core5a:armhf",
    "libqt5gui5:armhf", "libqt5widgets5:armhf", "libpoppler126:armhf", "poppler-data",
    "fonts-dejavu-core", "hunspell-en-us", "libpython3.11-minimal:armhf",
    "python3.11-minimal:armhf", "libpython3.11-stdlib:armhf", "perl-base:armhf",
    "libperl5.36:armhf", "perl-modules-5.36", "locales", "tzdata", "libmagic-mgc:armhf", KERNEL,
]
# The free blocks a's file system is filled to: fewer than a 1 MiB block's
# 256, so that no block of the two images is free space (the same zeros), and
# enough for b's one more block.
FREE_BLOCKS = (3, 96)


def profile_deb(pkg):
    """The cached file of one of PROFILE_PACKAGES, downloaded if missing."""
    cache = vmguest.cache()
    if pkg == KERNEL:
        pkg = vmguest.kernel()["KERNEL_PACKAGE"] + ":armhf"
    name, _, arch = pkg.partition(":")
    pattern = "%s_*_%s.deb" % (name, arch or "all")
    where = [os.path.join(cache, d, pattern) for d in ("debs", "profile")]
    found = [p for w in where for p in glob.glob(w)]
    if not found:
        run([os.path.join(vmguest.HERE, "fetch.sh"), "--profile", pkg], stdout=sys.stderr)
        found = [p for w in where for p in glob.glob(w)]
    if len(found) != 1:
        raise SystemExit("bench: %s: %s in the cache (keep one)" %
                         (pkg, " and ".join(found) if found else "no package"))
    return found[0]


def content_members(used):
    """Each directory, file and symbolic link of PROFILE_PACKAGES, in order,
    as (member, its archive) to extract before the next; appends each
    package file opened to USED."""
    import tarfile
    for pkg in PROFILE_PACKAGES:
        deb = profile_deb(pkg)
        used.append(deb)
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
        try:
            with tarfile.open(fileobj=tar.stdout, mode="r|") as archive:
                for m in archive:
                    if m.isdir() or m.isfile() or m.issym():
                        yield m, archive
        finally:
            tar.stdout.close()
            tar.kill()
            tar.wait()


class Stage:
    """The files of a file system in a folder of a tmpfs, which lists them in
    the order they were made (or its reverse) on every host, as mke2fs -d
    reads them (a disk's file system lists them by hash); FIRST is listed
    first."""

    def __init__(self, root):
        self.root = root
        self.real = os.path.realpath(root)
        self.files = []  # (path, blocks), in the order staged: what undo takes back
        self.first = os.path.join(root, FIRST)
        open(self.first, "wb").close()
        other = os.path.join(root, "1")
        open(other, "wb").close()
        self.newest_first = os.listdir(root)[0] != FIRST
        os.remove(other)

    def take(self, members, blocks, skip):
        """Stages members until they would take more than BLOCKS blocks (by
        their sizes; a new folder a block): the first that does not fit
        ends it, or with SKIP is left out. Returns False once members is
        exhausted."""
        for m, archive in members:
            name = os.path.normpath(m.name).lstrip("./")
            if not name or name.startswith(".."):
                continue
            path = os.path.join(self.root, name)
            new = 0
            top = path if m.isdir() else os.path.dirname(path)
            while not os.path.lexists(top):
                new += 1
                top = os.path.dirname(top)
            # Never through a link another package left (it may point out of
            # the stage, into the host's own folders), nor over a folder.
            inside = os.path.normpath(os.path.join(self.real, os.path.relpath(top, self.root)))
            if os.path.realpath(top) != inside or not os.path.isdir(top) or \
                    not m.isdir() and os.path.isdir(path):
                continue
            cost = new + (-(-m.size // 4096) if m.isfile() else 0) + \
                (1 if m.issym() and len(m.linkname) >= 60 else 0)
            if cost > blocks:
                if skip:
                    continue
                return True
            blocks -= cost
            if m.isdir():
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if os.path.lexists(path):
                os.remove(path)
            if m.isfile():
                with open(path, "wb") as f:
                    shutil.copyfileobj(archive.extractfile(m), f)
                os.chmod(path, m.mode & 0o7777)
            else:
                os.symlink(m.linkname, path)
            self.files.append((path, cost))
            if blocks < 1:
                return True
        return False

    def undo(self, blocks):
        """Takes back the last files staged, about BLOCKS blocks of them."""
        while blocks > 0 and self.files:
            path, cost = self.files.pop()
            os.remove(path)
            blocks -= max(cost, 1)

    def contents(self, x):
        """FIRST's text for package X: the list of the files, b's one block
        longer."""
        text = "".join("%s %d\n" % (os.path.relpath(p, self.root), os.lstat(p).st_size)
                       for p, _ in self.files).encode()
        if x == "b":
            text += (text * (4096 // len(text) + 1))[:4096]
        return text

    def write_first(self, x):
        if self.newest_first:
            os.remove(self.first)
        with open(self.first, "wb") as f:
            f.write(self.contents(x))
        if os.listdir(self.root)[0] != FIRST:
            raise SystemExit("bench: the staging folder lists %s neither first nor last" % FIRST)

    def inodes(self):
        return sum(len(d) + len(n) for _, d, n in os.walk(self.root)) + 64


def fix_stage(stage):
    """Every time and folder mode fixed: mke2fs -d copies them."""
    for top, dirs, names in os.walk(stage):
        for n in dirs:
            os.chmod(os.path.join(top, n), 0o755)
        for n in names + dirs:
            os.utime(os.path.join(top, n), (FS_TIME, FS_TIME), follow_symlinks=False)
    os.chmod(stage, 0o755)
    os.utime(stage, (FS_TIME, FS_TIME))


def mke2fs(stage, image, mib, x, inodes):
    """An ext4 image of STAGE made the same on every run: fixed UUID, hash
    seed and clock; no journal (a read-only system partition's), so that no
    block is the same zeros in both packages. False when the files do not
    fit."""
    if os.path.exists(image):
        os.remove(image)
    env = dict(os.environ, E2FSPROGS_FAKE_TIME=str(FS_TIME))
    made = subprocess.run(
        ["mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-O", "^has_journal", "-m", "0",
         "-N", str(inodes), "-U", FS_UUID[x], "-L", "rootfs",
         "-E", "hash_seed=%s,root_owner=0:0,lazy_itable_init=0,nodiscard" % FS_HASH_SEED,
         "-d", stage, image, "%dM" % mib], env=env, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE)
    if made.returncode and b"Could not allocate block" in made.stderr:
        return False
    if made.returncode:
        raise SystemExit("bench: mke2fs failed: %s" % made.stderr.decode(errors="replace"))
    return True


def fix_inodes(image, inodes):
    """Every inode's owner and times set to the same, which mke2fs takes from
    the staged files (their change times from the host)."""
    env = dict(os.environ, E2FSPROGS_FAKE_TIME=str(FS_TIME))
    stamp = time.strftime("%Y%m%d%H%M%S", time.gmtime(FS_TIME))
    cmds = "".join("sif <%d> %s %s\n" % (i, f, v) for i in range(1, inodes + 1)
                   for f, v in (("ctime", stamp), ("atime", stamp), ("mtime", stamp),
                                ("crtime", stamp), ("uid", 0), ("gid", 0)))
    # Only the inodes in use: debugfs refuses the others quietly enough.
    subprocess.run(["debugfs", "-w", "-f", "-", image], input=cmds.encode(), env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def free_blocks(image):
    out = subprocess.run(["dumpe2fs", "-h", image], capture_output=True, text=True,
                         check=True).stdout
    return int(re.search(r"^Free blocks:\s+(\d+)", out, re.M).group(1))


def content_images(work, mib):
    """Packages a's and b's file systems: ext4 images of MIB MiB, filled to
    within FREE_BLOCKS of full with the unpacked files of PROFILE_PACKAGES
    in their order (a file that no longer fits left out), FIRST first; b's
    FIRST one block longer, so that none of their 1 MiB blocks is the same.
    The same bytes on every run and host, given the same packages. Returns
    {"a": path, "b": path}."""
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else work
    root = tempfile.mkdtemp(prefix="bench-stage-", dir=shm)
    images = {x: os.path.join(work, "extra", "fs%s.img" % x) for x in ("a", "b")}
    used = []
    members = content_members(used)
    try:
        stage = Stage(root)
        # First in order up to a guess of the room; then, from what mke2fs
        # leaves free, the next files that fit, or the last ones taken back.
        total = mib * 256
        more = stage.take(members, total * 9 // 10 - total // 64, skip=False)
        lo, hi = FREE_BLOCKS
        for _ in range(16):
            stage.write_first("a")
            fix_stage(root)
            inodes = stage.inodes()
            free = free_blocks(images["a"]) if mke2fs(root, images["a"], mib, "a", inodes) \
                else None
            if free is not None and (lo <= free <= hi or free > hi and not more):
                break
            if free is None or free < lo:
                stage.undo(total // 100 + hi if free is None else (lo + hi) // 2 - free)
            else:
                more = stage.take(members, free - (lo + hi) // 2, skip=True)
        else:
            raise SystemExit("bench: the file system did not fill to within %d to %d free "
                             "blocks" % FREE_BLOCKS)
        fix_inodes(images["a"], inodes)
        stage.write_first("b")
        fix_stage(root)
        if not mke2fs(root, images["b"], mib, "b", inodes):
            raise SystemExit("bench: package b's files do not fit its file system")
        fix_inodes(images["b"], inodes)
        files = len(stage.files)
        data = sum(os.lstat(p).st_size for p, _ in stage.files)
    finally:
        members.close()
        shutil.rmtree(root, ignore_errors=True)
    for deb in used:
        print("content: %s sha256 %s" % (os.path.basename(deb), sha256(deb)))
    with open(images["a"], "rb") as fa, open(images["b"], "rb") as fb:
        same = sum(1 for _ in range(mib) if fa.read(MIB) == fb.read(MIB))
    print("file systems: %d MiB ext4 each, %d files of %d packages (%.1f MiB), %d blocks free "
          "in a; %d of their 1 MiB blocks the same" %
          (mib, files, len(used), data / MIB, free, same))
    if same:
        raise SystemExit("bench: the two file systems share %d of their 1 MiB blocks" % same)
    return images


def sha256(path):
    return subprocess.run(["sha256sum", path], check=True, capture_output=True,
                          text=True).stdout.split()[0]


# The level whose ratio the profile prints: the desk's strongest usual one.
RATIO_LEVEL = 19


def print_ratio(updpkg, pkg, fs, extra):
    """The file system's compressed size at RATIO_LEVEL, from the package
    of that level (made of the file system alone when PKG is None)."""
    if pkg is None:
        pkg = os.path.join(extra, "ratio.pkg")
        run([updpkg, "create", pkg, "--compress=%d" % RATIO_LEVEL, "fs=%s:2" % fs],
            stdout=subprocess.DEVNULL)
    listing = json.loads(subprocess.run([updpkg, "list", "--json", pkg], check=True,
                                        capture_output=True, text=True).stdout)
    fsr = [r for r in listing["manifest"]["compressed"] if r["module"] == "FileSystem"][0]
    print("file system a at level %d, a frame per 1 MiB block: %d of %d bytes, "
          "compressed/plain %.3f" % (RATIO_LEVEL, fsr["compressedBytes"], fsr["bytes"],
                                     fsr["compressedBytes"] / fsr["bytes"]))


def device_profile(args):
    """The device-speed profile: one guest, interleaved rounds."""
    sys.path.insert(0, vmguest.HERE)
    import blkfaults  # the card's FAT image
    work = args.work
    updater = args.updater or build(args.source, work, "device", False, args.rev)
    extra = os.path.join(work, "extra")
    os.makedirs(extra)
    files, sums = [], {"a": "", "b": ""}
    images = content_images(work, args.fs_mib)
    levels = [int(z) for z in args.compress.split(",") if z]
    stored = {}
    for x in ("a", "b"):
        fs = images[x]
        kn = os.path.join(extra, "kn%s.bin" % x)
        with open(kn, "wb") as f:
            f.write(vmguest.payload("kn-" + x, args.kn_mib * MIB))
        records = ["fs=%s:2" % fs, "kn=%s:2" % kn]
        pkg = vmguest.package(args.updpkg, os.path.join(extra, "%s.pkg" % x), records)
        # The compressed packages, one process each: level 19 takes about
        # a minute for 400 MiB.
        zipped = [(z, os.path.join(extra, "%s-z%d.pkg" % (x, z))) for z in levels]
        procs = [subprocess.Popen([args.updpkg, "create", out, "--compress=%d" % z] + records,
                                  stdout=subprocess.DEVNULL) for z, out in zipped]
        if any(q.wait() != 0 for q in procs):
            raise SystemExit("bench: updpkg create --compress failed")
        for z, out in zipped:
            stored[z] = os.path.getsize(out)
            with open(out, "rb") as f:
                files.append((os.path.basename(out), f.read()))
        for name, path in (("%s.pkg" % x, pkg), ("fs%s.img" % x, fs), ("kn%s.bin" % x, kn)):
            with open(path, "rb") as f:
                files.append((name, f.read()))
        sums[x] = "".join("%s  %s\n" % (sha256(p), os.path.basename(p)) for p in (fs, kn))
        files.append(("sums%s.txt" % x, sums[x].encode()))
        if x == "a":
            print_ratio(args.updpkg, dict(zipped).get(RATIO_LEVEL), fs, extra)
    card = os.path.join(work, "card.img")
    need = sum(len(b) for _, b in files) // MIB + 64
    # FAT16 ends at 4 GiB (64 KiB clusters): past 2 GiB, the next 256 MiB.
    size = 1 << (need - 1).bit_length() if need <= 2048 else -(-need // 256) * 256
    blkfaults.fat_card(card, files, max(CARD_MIB, size))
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
                        ("SB", dmap.sector_bytes), ("ROUNDS", args.rounds),
                        ("ZLEVELS", " ".join(str(z) for z in levels)),
                        ("KN4K", knm["at"] // 4096),
                        ("KN4KS", args.kn_mib * MIB // 4096), ("FSMIB", args.fs_mib),
                        ("CUTMIB", args.fs_mib * 9 // 10)):
        text = text.replace("@%s@" % name, str(value))
    with open(script, "w") as f:
        f.write(text)
    os.chmod(script, 0o755)
    initrd = vmguest.initramfs(os.path.join(work, "guest.cpio.gz"), script, "0",
                               dmap.paths["card"] + "/a.pkg", None,
                               add=[(updater, "/bench/updater")],
                               card_disk=True)
    drive = dict(id="card", file=card, format="raw")
    drive.update(DEVICE_SPEEDS["card"])
    r = vmguest.Guest(initrd, args.dtb, sd, os.path.join(work, "run"), timeout=9000,
                      memory=DEVICE_MEMORY, sd_options=DEVICE_SPEEDS["mmc"], drives=[drive],
                      mmc="virtio").run()
    if not r.ok:
        raise SystemExit("bench: %s" % r.why)
    t, cpu, mmc, speeds = {}, {}, {}, {}
    for line in r.stdout.decode().splitlines():
        m = re.match(r"^round (\d+) (\w+) ([\d.]+) (\d+) ([\d.]+) (\d+)$", line)
        s = re.match(r"^speed (\S+) (\d+)$", line)
        if m:
            i, which = int(m.group(1)), m.group(2)
            # The updater's success is 1 (its result); the scripts' is 0.
            if m.group(6) != ("0" if which in ("unavoidable", "careful") else "1"):
                raise SystemExit("bench: round %d %s failed with status %s" % (i, which, m.group(6)))
            t[(i, which)] = float(m.group(3))
            mmc[(i, which)] = int(m.group(4))
            cpu[(i, which)] = float(m.group(5))
        elif s:
            speeds[s.group(1)] = int(s.group(2))
        elif line:
            print("guest: " + line)
            if "did not end well" in line:
                raise SystemExit("bench: an update of the profile did not end well")
    print("device profile (%d MiB file system, %d MiB Kernel; throttles: card reads %s B/s, MMC "
          "writes %s B/s and reads %s B/s; the MMC a virtio disk; guest memory %s):" %
          (args.fs_mib, args.kn_mib, DEVICE_SPEEDS["card"]["throttling.bps-read"],
           DEVICE_SPEEDS["mmc"]["throttling.bps-write"], DEVICE_SPEEDS["mmc"]["throttling.bps-read"],
           DEVICE_MEMORY))
    print("  dd in the guest: " + ", ".join("%s %.1f MB/s" % (k, v / 1e6)
                                            for k, v in speeds.items()))
    zcases = ["z%d" % z for z in levels]
    ratios = {k: [] for k in ("unavoidable", "careful", "same", "cut")}
    for i in range(1, args.rounds + 1):
        full = t[(i, "full")]
        for k in ratios:
            ratios[k].append(t[(i, k)] / full if k in ("same", "cut") else full / t[(i, k)])
        print("  round %d: " % i + ", ".join(
            "%s %.1f s (MMC %.2f MiB written%s)" %
            (w, t[(i, w)], mmc[(i, w)] / MIB,
             ", CPU %.1f s" % cpu[(i, w)] if w not in ("unavoidable", "careful") else "")
            for w in ["full", "same", "cut", "unavoidable", "careful"] + zcases))
    med = {k: statistics.median(v) for k, v in ratios.items()}
    # The serial sum of the full update's unavoidable I/O at the drives' own
    # dd speeds: the payloads read from the card twice, written to the MMC
    # once, read from it once. The unavoidable run's dd overlaps its card
    # reads with the MMC's write-back through the page cache.
    payload = (args.fs_mib + args.kn_mib) * MIB
    serial = payload * (2 / speeds["card-read"] + 1 / speeds["mmc-write"] +
                        1 / speeds["mmc-read"])
    full = statistics.median(t[(i, "full")] for i in range(1, args.rounds + 1))
    print("  serial sum of the unavoidable I/O at the dd speeds: %.1f s; full/serial %.3f "
          "(goal <= 0.9)" % (serial, full / serial))
    print("  median: full/unavoidable %.3f (the dd script, which overlaps the card and the MMC), "
          "full/careful %.3f (goal <= 0.75), same/full %.3f (goal <= 0.25), cut/full %.3f "
          "(goal <= 0.4)" % (med["unavoidable"], med["careful"], med["same"], med["cut"]))
    print("  MMC bytes written (median): " + ", ".join(
        "%s %d" % (w, statistics.median(mmc[(i, w)] for i in range(1, args.rounds + 1)))
        for w in ["full", "same", "cut", "unavoidable", "careful"] + zcases))
    rounds = range(1, args.rounds + 1)
    share = lambda w: statistics.median(cpu[(i, w)] / t[(i, w)] for i in rounds)
    print("  the updater's CPU share (user + system over wall, median): full %.2f, same %.2f, "
          "cut %.2f" % (share("full"), share("same"), share("cut")) +
          "".join(", %s %.2f" % (w, share(w)) for w in zcases))
    # The compressed package's floor: the MMC's own write and read of the
    # payloads at its dd speeds (the card's reads shrink to the stored bytes).
    mmc_own = payload * (1 / speeds["mmc-write"] + 1 / speeds["mmc-read"])
    for z, w in zip(levels, zcases):
        zt = statistics.median(t[(i, w)] for i in rounds)
        print("  compressed, level %d (package %d bytes for %d payload bytes, %.3f): full update %.1f s, "
              "%s/full %.3f (goal <= 0.7), %s/(MMC write + read of the payloads, %.1f s) %.3f "
              "(goal <= 1.1), MMC %.2f MiB written" %
              (z, stored[z], payload, stored[z] / payload, zt, w,
               statistics.median(t[(i, w)] / t[(i, "full")] for i in rounds), w, mmc_own,
               zt / mmc_own, statistics.median(mmc[(i, w)] for i in rounds) / MIB))
    # The same package again writes the partition table and the version
    # block (a page each), nothing of the file system or the Kernel.
    same = max(mmc[(i, "same")] for i in range(1, args.rounds + 1))
    if same > 2 * 4096:
        raise SystemExit("bench: the same package again wrote %d bytes to the MMC" % same)
    return 0


def main():
    p = vmguest.script_arguments(__doc__, updater=False, source=True)
    p.add_argument("--pairs", type=int, default=4)
    p.add_argument("--fs-mib", type=int,
                   help="the file system's size (default 64, the device profile's %d)" %
                   PROFILE_FS_MIB)
    p.add_argument("--kn-mib", type=int, default=6, help="the Kernel's size")
    p.add_argument("--profile", choices=["writer", "device"], default="writer")
    p.add_argument("--rounds", type=int, default=3, help="the device profile's rounds")
    p.add_argument("--compress", default="19",
                   help="the device profile's compressed packages: zstd levels, e.g. 19,3")
    p.add_argument("--rev", default="HEAD", help="the updater of this commit")
    p.add_argument("--base", help="the writer profile: another commit's updater in the same "
                   "pairs, to compare with")
    p.add_argument("--updater", help="the device profile's updater: this armhf binary, not built")
    args = p.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    if args.profile == "device":
        args.fs_mib = args.fs_mib or PROFILE_FS_MIB
        return device_profile(args)
    args.fs_mib = args.fs_mib or 64
    work = args.work
    full = build(args.source, work, "full", False, args.rev)
    noread = build(args.source, work, "noread", True, args.rev)
    which = ["full", "noread"]
    add = [(full, "/bench/updater-full"), (noread, "/bench/updater-noread")]
    if args.base:
        add.append((build(args.source, work, "base", False, args.base), "/bench/updater-base"))
        which.append("base")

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
    # What the region holds before each update, so that every block differs.
    other = os.path.join(extra, "other.bin")
    with open(other, "wb") as f:
        f.write(vmguest.payload("other", MIB))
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
    if knm["at"] % 4096:
        raise SystemExit("bench: the Kernel's region does not start at a page")
    text = GUEST_SCRIPT
    for name, value in (("DISK", dmap.paths["disk"]), ("SB", dmap.sector_bytes),
                        ("VSECTOR", dmap.version_block["sector"]), ("PAIRS", args.pairs),
                        ("CARD", dmap.paths["card"]), ("FSPART", fsm["target"]),
                        ("FSCHUNK", fsm["chunk"]), ("KNDISK", knm["target"]),
                        ("KNCHUNK", knm["chunk"]), ("KNSEEK", knm["at"] // knm["chunk"]),
                        ("KN4K", knm["at"] // 4096), ("KN4KS", args.kn_mib * MIB // 4096),
                        ("FSMIB", args.fs_mib), ("WHICH", " ".join(which))):
        text = text.replace("@%s@" % name, str(value))
    with open(script, "w") as f:
        f.write(text)
    os.chmod(script, 0o755)
    initrd = vmguest.initramfs(os.path.join(work, "guest.cpio.gz"), script, "0",
                               dmap.paths["card"] + "/fs.pkg", card,
                               add=add + [(fs, "/bench/fs.img"), (kn, "/bench/kn.bin"),
                                          (other, "/bench/other.bin")])
    r = vmguest.Guest(initrd, args.dtb, sd, os.path.join(work, "run"), timeout=3000,
                      memory="512M").run()
    if not r.ok:
        raise SystemExit("bench: %s" % r.why)
    lines = r.stdout.decode().splitlines()
    t = {}
    for line in lines:
        m = re.match(r"^(fs|kn) (\d+) (\w+) ([\d.]+) (\d+) (\d+) (\d+)$", line)
        if m:
            case, i, which = m.group(1), int(m.group(2)), m.group(3)
            t[(case, i, which)] = float(m.group(4))
            # Each update run must write its module, but the idle one, and
            # all of it: the region held other bytes.
            wrote, written = int(m.group(6)), int(m.group(7))
            if which in ("full", "noread", "base", "idle") and wrote != (which != "idle"):
                raise SystemExit("bench: the %s run of %s pair %d wrote %d modules" %
                                 (which, case, i, wrote))
            size = (args.fs_mib if case == "fs" else args.kn_mib) * MIB
            if which in ("full", "noread", "base") and written < size:
                raise SystemExit("bench: the %s run of %s pair %d wrote %d bytes of %d" %
                                 (which, case, i, written, size))
            # The held run writes the partition table and the version block.
            if which == "held" and written > 2 * 4096:
                raise SystemExit("bench: the held run of %s pair %d wrote %d bytes" %
                                 (case, i, written))
        else:
            print("guest: " + line)
            if "did not end well" in line or "no partition 2" in line:
                raise SystemExit("bench: " + line)
    for case, what in (("fs", "%d MiB file system, 256 KiB chunks" % args.fs_mib),
                       ("kn", "%d MiB Kernel, 512-byte chunks" % args.kn_mib)):
        print("%s (%s):" % (case, what))
        r1, r2, r3, r4, r5 = [], [], [], [], []
        for i in range(1, args.pairs + 1):
            g = lambda w: t[(case, i, w)]
            a, b, h, n = g("full"), g("noread"), g("held"), g("idle")
            d, r = g("dd"), g("read")
            r1.append(a / b)
            r2.append((a - b) / r)
            r3.append((b - n) / d)
            r4.append((b - h) / d)
            r5.append((h - n) / r)
            print("  pair %d: full %.2f s, noread %.2f s, held %.2f s, idle %.2f s, dd+sync %.2f s, "
                  "read %.2f s; full/noread %.3f, second read %.2f reads, write/dd %.3f, "
                  "without the medium pass %.3f, medium pass %.2f reads" %
                  (i, a, b, h, n, d, r, r1[-1], r2[-1], r3[-1], r4[-1], r5[-1]))
        print("  median: full/noread %.3f, second read %.2f sequential reads (goal <= 1), "
              "write/(dd+sync) %.3f (goal <= 1.1), without the medium pass %.3f, the medium pass "
              "%.2f sequential reads" % tuple(statistics.median(v) for v in (r1, r2, r3, r4, r5)))
        if args.base:
            pairs = range(1, args.pairs + 1)
            print("  %s: second read %s, median %.2f sequential reads; full/base %s, median %.3f" % (
                args.base,
                " ".join("%.2f" % ((t[(case, i, "base")] - t[(case, i, "noread")]) /
                                   t[(case, i, "read")]) for i in pairs),
                statistics.median((t[(case, i, "base")] - t[(case, i, "noread")]) /
                                  t[(case, i, "read")] for i in pairs),
                " ".join("%.3f" % (t[(case, i, "full")] / t[(case, i, "base")]) for i in pairs),
                statistics.median(t[(case, i, "full")] / t[(case, i, "base")] for i in pairs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
