#!/usr/bin/env python3
"""Power cuts on the real kernel: kill the guest mid-update, start it again.

    vm/powercut.py --updater BIN --dtb DTB --devsim DEVSIM --updpkg UPDPKG
                   --work DIR [--set test|soak] [--soak-kills N] [--jobs P]
                   [--allow-divergence]

A two-stage update of a 1 GiB device holding older firmware (Boot and
HardInfo change, so the first stage restarts before Kernel and FileSystem).
Each cut boots the guest with the update card until its moment comes, waits
a chosen delay and kills qemu, which loses the guest's page cache as a power
cut loses a device's. A moment is a line of the updater's output on the
console (the guest echoes it as it is written), or the version block
reaching the card image with a module's new version, polled on the host:
that cut lands where the version is on the medium and the data may not be.
The guest is then started again on the same card image until a run prints
"The End". Most cuts run with another process holding /dev/mmcblk0 open in
the guest (as a mounted partition does: the kernel then never writes the
disk back at the updater's last close), a few without.

The image is compared with that of an uninterrupted run: every module
region, the version block, the partition table and partition 2. Right after
the cut each module's region is read too: a module is whole when it holds
the old payload or the new one, and mixed otherwise. A cut whose Boot, or
both of whose systems (Kernel with FileSystem, RecKernel with
RecFileSystem), are mixed is bricked: a device that cannot start runs no
updater again, and no boot follows. Otherwise a cut converges when every
compared part is then the same, having left nothing mixed; it is healed
when it left a module mixed that the boots after it mended. The last line
gives the figures:

    powercut: kills K (opener O, none N), converged C (...), healed H (...),
              bricked B (...), diverged D (...), unfinished U, never cut V

--set test is the fixed list for the test command; --set soak draws
--soak-kills cuts (seeded) over the same moments. Exits 1 when a cut did not
converge, unless --allow-divergence.
"""

import concurrent.futures
import os
import random
import shutil
import struct
import subprocess
import sys
import threading
import time

import vmguest
from vmguest import MIB, run

# The moments of a cut. A line of the updater's output (the n-th time it
# is shown, over all boots) or the version block reaching the card image
# with a module's new version (the module's tag and the version; polled on
# the host: the cut then lands in the window where the version is on the
# medium and the data may not be), and delays after it in seconds.
MOMENTS = {
    "boot": (("line", "Updating boot...", 1), [0.0, 0.05, 0.15]),
    "version": (("line", "Updating Version...", 1), [0.0, 0.25, 0.5, 1.0, 1.25, 1.75, 2.5]),
    "vblock-boot": (("image", "boot", 2), [0.0, 0.01, 0.03, 0.06]),
    "kernel": (("line", "........Updating Kernel...", 1), [0.1]),
    "filesystem": (("line", ".......Updating FileSystem...", 1), [0.2, 0.6, 1.5]),
    "final": (("line", "......Updating Version...", 1), [0.0, 0.15, 0.6]),
    "vblock-fs": (("image", "fs", 2), [0.0, 0.03]),
}
# Cuts without another opener: (moment, delay).
WITHOUT_OPENER = [("version", 0.5), ("version", 1.25), ("version", 1.75), ("filesystem", 0.6),
                  ("vblock-boot", 0.0)]
MAX_BOOTS = 6


class Update:
    """The device, the card and the image of an uninterrupted run."""

    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.card = os.path.join(self.work, "card")
        os.makedirs(self.card)
        modules = os.path.join(self.work, "modules")
        os.makedirs(modules)
        records = []
        for tag, size, version in [("boot", 256 * 1024, 2), ("hard", 64 * 1024, 2),
                                   ("rckn", 1 * MIB, 2), ("rcfs", 2 * MIB, 2),
                                   ("kn", 2 * MIB, 2), ("logo", 100 * 1024, 1)]:
            path = os.path.join(modules, tag + ".bin")
            with open(path, "wb") as f:
                f.write(vmguest.payload(tag, size))
            records.append("%s=%s:%d" % (tag, path, version))
        oem = os.path.join(modules, "oem.bin")
        with open(oem, "wb") as f:
            field = vmguest.maps.facts()["oemProjectMaxBytes"] + 1  # the name's NUL-filled field
            f.write(b"OEM1" + b"Velmora-6" + bytes(field - len("Velmora-6")))
        records.append("oem=%s:1" % oem)
        fs = os.path.join(modules, "fs.img")
        run(["mkfs.fat", "-C", "-n", "POWERCUT", "-i", "12345678", fs, str(8 * 1024)],
            stdout=subprocess.DEVNULL)
        records.append("fs=%s:2" % fs)
        self.payloads = {r.split("=")[0]: r.split("=")[1].rsplit(":", 1)[0]
                         for r in records if not r.startswith("oem=")}
        vmguest.package(args.updpkg, os.path.join(self.card, "update.pkg"), records)
        self.initial = vmguest.sparse_copy(vmguest.older_device(self.work, args.devsim, self.card),
                                           os.path.join(self.work, "initial.img"))
        self.map = vmguest.device_map(args.updpkg, self.initial)
        self.initrd = {}
        for opener in (True, False):
            path = os.path.join(self.work, "guest-%s.cpio.gz" % ("opener" if opener else "alone"))
            self.initrd[opener] = vmguest.initramfs(path, args.updater, "0", self.map.package,
                                                    self.card, echo_stdout=True, hold_open=opener)
        self.reference = None


def version_of(dmap, sd, tag):
    with open(sd, "rb") as f:
        f.seek(dmap.version_at(tag))
        return struct.unpack("<i", f.read(4))[0]


def boot(update, folder, sd, opener, cut=None):
    """One boot. cut: (trigger, seen_before, delay), the trigger as in
    MOMENTS. Returns the boot's record: ended (ran to its end), cut (killed),
    stdout, and how often the cut's line was shown in this boot."""
    os.makedirs(folder)
    g = vmguest.Guest(update.initrd[opener], update.args.dtb, sd, os.path.join(folder, "run"),
                      timeout=update.args.boot_timeout).start()
    seen = 0
    if cut is not None:
        (kind, what, want), before, delay = cut
        while not g.wait(0):
            if kind == "image":
                hit = version_of(update.map, sd, what) == want
            else:
                lines = g.console_lines()[:-1]  # the last line may be partial
                # Only the live copy counts, not the replay after the run.
                for i, l in enumerate(lines):
                    if l.startswith("@@VM updater-end"):
                        del lines[i:]
                        break
                seen = lines.count(what)
                hit = before + seen >= want
            if hit:
                time.sleep(delay)
                g.kill()
                break
            time.sleep(0.002 if kind == "image" else 0.01)
    g.wait()
    r = g.collect()
    if not r.ok and not r.killed:
        with open(os.path.join(folder, "boot.log"), "w") as f:
            f.write(r.why + "\n")
    return dict(cut=r.killed, seen=seen, ended=r.ok, stdout=r.stdout)


def regions_of(dmap, image):
    """The compared parts of an image, as name -> bytes: the partition table,
    every raw module region, the version block and partition 2 (the file
    system's)."""
    parts = {}
    with open(image, "rb") as f:
        def read(start, length):
            f.seek(start)
            return f.read(length)
        parts["partition table"] = read(0, dmap.sector_bytes)
        for name, at, length in dmap.disk_regions():
            parts[name] = read(at, length)
        vb = dmap.version_block
        parts["version block"] = read(vb["at"], vb["bytes"])
        fs = dmap.module("fs")
        parts["partition 2"] = read(fs["at"], fs["bytes"])
    return parts


def versions(dmap, block):
    return [struct.unpack_from("<i", block, dmap.version_at(m["tag"]) - dmap.version_block["at"])[0]
            for m in dmap.modules]


def reference_run(update):
    folder = os.path.join(update.work, "reference")
    os.makedirs(folder)
    sd = os.path.join(folder, "sd.img")
    vmguest.sparse_copy(update.initial, sd)
    for k in range(1, MAX_BOOTS + 1):
        r = boot(update, os.path.join(folder, "boot-%d" % k), sd, True)
        if not r["ended"]:
            raise SystemExit("powercut: the uninterrupted run failed in boot %d (see %s)" %
                             (k, folder))
        if b"The End" in r["stdout"]:
            return sd
    raise SystemExit("powercut: the uninterrupted run did not finish in %d boots" % MAX_BOOTS)


def mixed_modules(update, sd):
    """The modules of the package whose regions hold neither the old payload
    (the initial image's bytes) nor the new one."""
    out = []
    with open(sd, "rb") as now, open(update.initial, "rb") as before:
        for tag, path in update.payloads.items():
            with open(path, "rb") as f:
                new = f.read()
            at = update.map.module(tag)["at"]
            held = os.pread(now.fileno(), len(new), at)
            if held != new and held != os.pread(before.fileno(), len(new), at):
                out.append(tag)
    return out


def bricked(mixed):
    """Whether a device with these modules mixed cannot start."""
    return "boot" in mixed or (({"kn", "fs"} & set(mixed)) and ({"rckn", "rcfs"} & set(mixed)))


def cut_case(update, n, moment, delay, opener):
    trigger = MOMENTS[moment][0]
    folder = os.path.join(update.work, "cut-%03d" % n)
    os.makedirs(folder)
    sd = os.path.join(folder, "sd.img")
    vmguest.sparse_copy(update.initial, sd)
    boots = []
    seen = 0
    cut_done = False
    finished = False
    mixed = []
    for k in range(1, MAX_BOOTS + 1):
        cut = None if cut_done else (trigger, seen, delay)
        r = boot(update, os.path.join(folder, "boot-%d" % k), sd, opener, cut)
        boots.append("cut" if r["cut"] else ("end" if b"The End" in r["stdout"] else
                                              ("restart" if r["ended"] else "failed")))
        seen += r["seen"]
        if r["cut"]:
            mixed = mixed_modules(update, sd)
            if bricked(mixed):
                cut_done = True
                break
        cut_done = cut_done or r["cut"]
        if r["ended"] and b"The End" in r["stdout"] and cut_done:
            finished = True
            break
        if not r["ended"] and not r["cut"]:
            break
        if r["ended"] and b"The End" in r["stdout"] and not cut_done:
            break  # the moment never came: the update ended uncut
    return dict(n=n, moment=moment, delay=delay, opener=opener, boots=boots,
                cut=cut_done, finished=finished, sd=sd, folder=folder, mixed=mixed,
                bricked=bool(bricked(mixed)))


def main():
    p = vmguest.script_arguments(__doc__, work_help="folder for everything the cuts leave",
                                 boot_timeout=240)
    p.add_argument("--set", choices=["test", "soak"], default="test")
    p.add_argument("--soak-kills", type=int, default=100)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--jobs", type=int,
                   default=max(1, min(6, (os.cpu_count() or 2) // 2)),
                   help="guests side by side")
    p.add_argument("--allow-divergence", action="store_true",
                   help="report diverging cuts without failing")
    p.add_argument("--keep", action="store_true", help="keep the images of converged cuts")
    p.add_argument("--only", type=int, help="the first N cuts of the set alone")
    p.add_argument("--moments", help="only the cuts at these moments (comma-separated)")
    args = p.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    update = Update(args)

    cases = []
    if args.set == "test":
        for moment, (_, delays) in MOMENTS.items():
            cases += [(moment, d, True) for d in delays]
        cases += [(m, d, False) for m, d in WITHOUT_OPENER]
    else:
        rng = random.Random(args.seed)
        names = list(MOMENTS)
        for i in range(args.soak_kills):
            moment = rng.choice(names)
            top = max(MOMENTS[moment][1])
            cases.append((moment, round(rng.uniform(0, top), 3), rng.random() >= 0.15))
    if args.moments:
        cases = [c for c in cases if c[0] in args.moments.split(",")]
    if args.only:
        cases = cases[:args.only]
    print("powercut: %d cuts, %d guests side by side" % (len(cases), args.jobs), flush=True)

    begun = time.time()
    lock = threading.Lock()
    results = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        ref = pool.submit(reference_run, update)
        futures = [pool.submit(cut_case, update, n, m, d, o)
                   for n, (m, d, o) in enumerate(cases, 1)]
        reference = regions_of(update.map, ref.result())
        for f in concurrent.futures.as_completed(futures):
            r = f.result()
            r["differs"] = []
            if r["finished"]:
                got = regions_of(update.map, r["sd"])
                r["differs"] = [k for k in reference if got[k] != reference[k]]
                r["versions"] = versions(update.map, got["version block"])
            with lock:
                results.append(r)
            state = ("bricked" if r["bricked"] else "unfinished" if not r["finished"] else
                     "DIVERGED" if r["differs"] else "healed" if r["mixed"] else "converged")
            extra = " (mixed: %s)" % " ".join(r["mixed"]) if r["mixed"] else ""
            if r["differs"]:
                extra += ": %s differ; versions recorded %s" % (", ".join(r["differs"]),
                                                               r["versions"])
            print("powercut: cut %3d %-10s +%.3f s %-9s boots %-24s %s%s" %
                  (r["n"], r["moment"], r["delay"], "opener" if r["opener"] else "no opener",
                   "|".join(r["boots"]), state, extra), flush=True)
            if state in ("converged", "healed") and not args.keep:
                shutil.rmtree(r["folder"])
    results.sort(key=lambda r: r["n"])
    kills = [r for r in results if r["cut"]]
    finished = [r for r in kills if r["finished"]]
    bricks = [r for r in kills if r["bricked"]]
    converged = [r for r in finished if not r["differs"] and not r["mixed"]]
    healed = [r for r in finished if not r["differs"] and r["mixed"]]
    diverged = [r for r in finished if r["differs"]]
    uncut = len(results) - len(kills)

    def count(rs, opener):
        return sum(1 for r in rs if r["opener"] == opener)
    def figure(name, rs):
        return "%s %d (opener %d, none %d)" % (name, len(rs), count(rs, True), count(rs, False))
    summary = ("powercut: %s, %s, %s, %s, %s, unfinished %d, never cut %d; %.0f s" %
               (figure("kills", kills), figure("converged", converged), figure("healed", healed),
                figure("bricked", bricks), figure("diverged", diverged),
                len(kills) - len(finished) - len(bricks), uncut, time.time() - begun))
    print(summary)
    # For the test command's own report.
    with open(os.path.join(args.work, "summary.txt"), "w") as f:
        f.write(summary + "\n")
    # A brick is a figure of the medium's window, which no software closes.
    bad = len(kills) - len(converged) - len(healed) - len(bricks) + uncut
    if bad and not (args.allow_divergence and len(kills) == len(finished) + len(bricks) and
                    not uncut):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
