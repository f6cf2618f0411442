#!/usr/bin/env python3
"""The power-cut matrix: an update of a device that holds older firmware is
cut at every device write and at every flush, under each model of what the
disk's cache loses, then the device starts again with the same card until a
run ends; the device must then hold what an uninterrupted update leaves.

    matrix.py BIN_DIR [--updates two_stage,factory] [--models kept,lost,seeded]
              [--jobs N] [--seeds N] [--cut-runs K,...] [--fault LINE]... [--expect-divergence]
              [--updater PATH] [--work FOLDER] [--keep] [--compress] [--no-manifest] [--expect-bricked]

The device first receives the older firmware by a factory run of the old
package; another opener holds /dev/mmcblk0 throughout (as a mounted
partition or a daemon does), so that no close flushes the disk. The
comparison is byte for byte over the whole image (every module region, the
version block, the records, the partition table, partition 2), except a
partition 1 that the update formatted: there fsck.fat must pass on both and
list the same names, the volume id aside.

A cut converged when it left every module the update writes whole, old or
new, and the runs after it reached that image; healed when it left one
mixed (the old bytes and the new) and the runs after it mended it; bricked
when the device could not start again (devsim's "bricked": its Boot, or both
of its systems, neither old nor new), which no run can mend. In factory mode
such a device needs the factory's start (counted apart); the line starts it
its own way, and the runs after must converge all the same. A point takes
the worst of its tries; the cuts that bricked are counted too. Prints, per
update and model, the points tried, converged, healed, bricked and
diverged; exits 1 when any diverged (with --expect-divergence: when none
diverged and none bricked at a write, which shows that the matrix finds a
fault such as --fault fsync-does-nothing, a disk that ignores the product's
flushes; with --expect-bricked: when any diverged or none bricked). With
--compress both packages are compressed. On a disk that keeps its flushes
no cut at a write can brick: Boot is written in one write and flushed
before the next, so only a cut at that flush finds part of it on the
medium.
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import device_map  # noqa: E402
import devices  # noqa: E402  the scenarios' payloads and card
import run_endings  # noqa: E402  devsim run's lines and statuses

PACKAGE = devices.PACKAGE
# The fault plan's other opener of the disk: "held-open " + the map's disk.
HELD = "held-open %s"
# Each model's plan line for the n-th try of a point; a seeded model tries
# each point with several seeds, since one choice of the pages that reach the
# medium may miss the one order that hurts.
MODELS = {
    "kept": lambda n: "power-cut-cache kept",
    "lost": lambda n: "power-cut-cache lost",
    "seeded": lambda n: "power-cut-cache seeded %d" % n,
}
# The disk, 1 GiB, and its map (prepare reads it).
DISK_BYTES = 1 << 30
MAP = None
# Old and new firmware: every module of the map but the OEM info (the
# project's record, made apart), in slot order, of this many bytes by slot;
# another (the file system) three of its chunks and a part. Each version's
# payload bytes differ from the other's at every offset, so that a write
# that is lost shows.
SIZES = {0: 6000, 1: 1500, 3: 24000, 4: 20000, 5: 40000, 6: 8000}
OEM_TAG = "oem"


def modules(the_map):
    """(tag, size) of each module the packages carry."""
    return [(m["tag"], SIZES.get(m["slot"], 3 * m["chunk"] + 1000))
            for m in the_map["modules"] if m["tag"] != OEM_TAG]


PROJECT = "Velmora-6"
UPDATES = {
    # name: (mode, the updater's first argument)
    "two_stage": "0",
    "factory": "1",
}
# A run that printed this finished the update.
END = b"The End"
MAX_RUNS = 8
# Another updater than the build's updater-sim (--updater), or none.
UPDATER = []
# Plan lines for every run (--fault).
FAULTS = []
# updpkg create's options for both packages (--compress: compressed records,
# whose modules devsim's start check takes from the manifest).
CREATE = []
# devsim run's endings of a device that could not start (its line "ENDING: WHY").
BRICKED = "bricked"
NEEDS_FACTORY = "needs the factory's start"
# A point's outcome, better to worse; a point takes the worst of its tries.
OUTCOMES = ("converged", "healed", BRICKED, "diverged")


class MatrixError(Exception):
    pass


def run(args, **kw):
    return subprocess.run(args, capture_output=True, **kw)


def make_package(folder, updpkg, version, the_map):
    records = []
    for tag, size in modules(the_map):
        path = os.path.join(folder, "%s-%d.bin" % (tag, version))
        with open(path, "wb") as f:
            f.write(devices.module_payload("%s-v%d" % (tag, version), size))
        records.append("%s=%s:%d" % (tag, path, version))
    oem = os.path.join(folder, "oem-%d.bin" % version)
    with open(oem, "wb") as f:
        f.write(devices.oem_payload(PROJECT))
    records.append("%s=%s:%d" % (OEM_TAG, oem, version))
    out = os.path.join(folder, "update-%d.pkg" % version)
    done = run([updpkg, "create", "--force"] + CREATE + [out] + records)
    if done.returncode != 0:
        raise MatrixError("updpkg create: " + done.stderr.decode())
    return out


# ---- sparse images ---------------------------------------------------------

def data_extents(fd, start, end):
    """The data extents of an open file within [start, end)."""
    out = []
    at = start
    while at < end:
        try:
            data = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:
            break
        if data >= end:
            break
        hole = min(os.lseek(fd, data, os.SEEK_HOLE), end)
        out.append((data, hole))
        at = hole
    return out


def sparse_copy(src, dst):
    with open(src, "rb") as i, open(dst, "wb") as o:
        size = os.fstat(i.fileno()).st_size
        for a, b in data_extents(i.fileno(), 0, size):
            o.seek(a)
            i.seek(a)
            left = b - a
            while left:
                chunk = i.read(min(left, 1 << 20))
                o.write(chunk)
                left -= len(chunk)
        o.truncate(size)
    shutil.copymode(src, dst)


def copy_device(src, dst):
    shutil.copytree(src, dst, symlinks=True, copy_function=sparse_copy)


def first_difference(a_path, b_path, start, end):
    """The first byte offset in [start, end) where the two images differ, or None."""
    with open(a_path, "rb") as a, open(b_path, "rb") as b:
        extents = sorted(data_extents(a.fileno(), start, end) + data_extents(b.fileno(), start, end))
        for lo, hi in extents:
            at = lo
            while at < hi:
                n = min(hi - at, 1 << 20)
                x = os.pread(a.fileno(), n, at)
                y = os.pread(b.fileno(), n, at)
                if x != y:
                    for i in range(min(len(x), len(y))):
                        if x[i] != y[i]:
                            return at + i
                    return at + min(len(x), len(y))
                at += n
    return None


def partition1(image):
    """Partition 1 of the image's own table, as a byte span, or None."""
    found = device_map.image_table_partition(image, MAP, 1)
    unit = MAP["sectorBytes"]
    return (found[0] * unit, (found[0] + found[1]) * unit) if found else None


def fat_view(image, span, work):
    """What fsck.fat sees of the partition: its verdict and its listing,
    without the lines that name the file or the volume id."""
    part = os.path.join(work, "p1.img")
    with open(image, "rb") as i, open(part, "wb") as o:
        for a, b in data_extents(i.fileno(), span[0], span[1]):
            o.seek(a - span[0])
            o.write(os.pread(i.fileno(), b - a, a))
        o.truncate(span[1] - span[0])
    done = run(["fsck.fat", "-n", "-l", part], text=True)
    os.remove(part)
    lines = [l.replace(part, "P1") for l in (done.stdout + done.stderr).splitlines()
             if not l.startswith("fsck.fat ") and "Volume ID" not in l]
    return done.returncode, lines


def compare(reference, image, work):
    """None when the image holds what the reference holds, else why not."""
    size = os.path.getsize(reference)
    if os.path.getsize(image) != size:
        return "the image's size changed"
    span = partition1(reference)
    outside = [(0, size)] if span is None else [(0, span[0]), (span[1], size)]
    for a, b in outside:
        at = first_difference(reference, image, a, b)
        if at is not None:
            return "differs at byte %d" % at
    if span is None or first_difference(reference, image, span[0], span[1]) is None:
        return None
    if partition1(image) != span:
        return "partition 1 moved"
    want, got = fat_view(reference, span, work), fat_view(image, span, work)
    if got[0] != 0:
        return "fsck.fat fails on partition 1: " + " / ".join(got[1])
    if want != got:
        return "partition 1 lists other names: %s against %s" % (got[1], want[1])
    return None


# ---- runs ------------------------------------------------------------------

class Device:
    def __init__(self, root, devsim, mode):
        self.root, self.devsim, self.mode = root, devsim, mode

    def plan(self, lines):
        with open(os.path.join(self.root, "faults"), "w") as f:
            f.write("".join(l + "\n" for l in lines))

    def run(self, max_runs, factory_start=False):
        """[(number, ending, exit status, the cut's place or why it did not
        start)] of one devsim run."""
        done = run([self.devsim, "run", self.root, self.mode, PACKAGE, "--max-runs", str(max_runs)] +
                   (["--updater", UPDATER[0]] if UPDATER else []) +
                   (["--factory-start"] if factory_start else []))
        endings = run_endings.of_devsim(self.devsim)
        if done.returncode not in endings.run_statuses:
            raise MatrixError("devsim run: " + done.stderr.decode("utf-8", "replace"))
        try:
            told = endings.runs(done.stdout)
        except run_endings.UnknownRunLine as e:
            raise MatrixError("unknown run line %r" % str(e))
        runs = []
        for r in told:
            if r.cut:
                runs.append((r.number, "cut", ("flush " if r.cut[0] == "flush" else "") +
                             str(r.cut[1])))
            elif r.unstarted:
                if r.ending not in (BRICKED, NEEDS_FACTORY):
                    raise MatrixError("devsim run: a device that did not start ended %r" %
                                      r.ending)
                runs.append((r.number, r.ending, r.unstarted))
            else:
                runs.append((r.number, "restarted" if r.restarted else "ended", r.status))
        return runs

    def once(self, factory_start=False):
        """(number, ending, exit status or the cut's place, whether it succeeded)
        of one run."""
        (number, ending, status), = self.run(1, factory_start)
        if ending in (BRICKED, NEEDS_FACTORY):
            return number, ending, status, False
        path = os.path.join(self.root, "log", "run-%d.out" % number)
        with open(path, "rb") as f:
            succeeded = ending != "cut" and END in f.read()
        return number, ending, status, succeeded

    def counts(self):
        with open(os.path.join(self.root, "devsim", "counts")) as f:
            words = dict(line.split() for line in f if line.strip())
        return int(words["writes"]), int(words["flushes"])

    @property
    def image(self):
        return device_map.device_file(self.root, MAP, "disk")


def mixed_modules(image):
    """The modules of the packages whose regions hold neither the old
    payload nor the new one."""
    out = []
    with open(image, "rb") as f:
        for tag, size in modules(MAP):
            held = os.pread(f.fileno(), size, device_map.module(MAP, tag)["at"])
            if all(held != devices.module_payload("%s-v%d" % (tag, v), size) for v in (1, 2)):
                out.append(tag)
    return out


def prepare(work, bin_dir):
    """The template device holding the older firmware, with the new package on
    its card."""
    devsim = os.path.join(bin_dir, "sim", "devsim")
    updpkg = os.path.join(bin_dir, "tools", "updpkg")
    packages = os.path.join(work, "packages")
    os.makedirs(packages)
    global MAP
    sectors = DISK_BYTES // device_map.facts()["sectorBytes"]
    MAP = device_map.of_size(updpkg, sectors)
    old = make_package(packages, updpkg, 1, MAP)
    new = make_package(packages, updpkg, 2, MAP)
    card = os.path.join(work, "card")
    os.makedirs(card)
    shutil.copy(old, os.path.join(card, "update.pkg"))
    root = os.path.join(work, "old-firmware")
    done = run([devsim, "create", root, "--size", "%ds" % sectors, "--project", PROJECT,
                "--serial", "VX6-0042", "--card", card])
    if done.returncode != 0:
        raise MatrixError("devsim create: " + done.stderr.decode())
    d = Device(root, devsim, "1")
    runs = d.run(4)
    if not runs or runs[-1][1:] != ("ended", 1):
        raise MatrixError("the factory run of the older firmware ended %s" % runs)
    # A device in use: the runs of its own past are not those of the update.
    for name in ("devsim/runs", "devsim/power-cut", "devsim/reboot-requested"):
        if os.path.exists(os.path.join(root, name)):
            os.remove(os.path.join(root, name))
    shutil.copy(new, os.path.join(device_map.device_file(root, MAP, "card"), "update.pkg"))
    return root, devsim


def reference(template, devsim, mode, work):
    """The uninterrupted update: its image, its runs' endings and each run's
    (writes, flushes)."""
    root = os.path.join(work, "reference")
    copy_device(template, root)
    d = Device(root, devsim, mode)
    d.plan([HELD % MAP["paths"]["disk"]] + FAULTS)
    counts = []
    for _ in range(MAX_RUNS):
        _, ending, status, succeeded = d.once()
        counts.append(d.counts())
        if succeeded:
            return d.image, (ending, status), counts
    raise MatrixError("the uninterrupted update did not succeed in %d runs" % MAX_RUNS)


def point(job):
    """One cut: (key, outcome, None) when it converged or healed, (key,
    BRICKED, why) when the device could not start again, else (key,
    "diverged", why)."""
    template, devsim, mode, work, model, number, run_index, kind, k, ref_image, last, keep = job
    key = "run %d, %s %d" % (run_index, kind, k)
    root = os.path.join(work, "%s-%d" % (model, number))
    base = [HELD % MAP["paths"]["disk"], MODELS[model](number)] + FAULTS
    key += " (%s)" % base[1]
    try:
        copy_device(template, root)
        d = Device(root, devsim, mode)
        d.plan(base)
        for _ in range(run_index - 1):
            d.run(1)
        d.plan(base + ["power-cut-at-%s %d" % ("write" if kind == "write" else "flush", k)])
        _, ending, _, _ = d.once()
        if ending != "cut":
            return key, "diverged", "the power was not cut (%s)" % ending
        mixed = mixed_modules(d.image)
        d.plan(base)
        endings = []
        needed_factory = None
        for _ in range(MAX_RUNS):
            _, ending, status, succeeded = d.once(factory_start=needed_factory is not None)
            if ending == BRICKED:
                return key, BRICKED, "%s (mixed: %s)" % (status, " ".join(mixed))
            if ending == NEEDS_FACTORY:
                needed_factory = "%s (mixed: %s)" % (status, " ".join(mixed))
                continue
            endings.append((ending, status))
            if succeeded:
                break
        if not succeeded or endings[-1] != last:
            return key, "diverged", "the runs after the cut ended %s, not with %s" % (endings, last)
        why = compare(ref_image, d.image, root)
        if why is not None:
            # Which modules no longer hold their payloads, in the package tool's words.
            done = run([os.path.join(os.path.dirname(devsim), "..", "tools", "updpkg"), "verify",
                        os.path.join(device_map.device_file(root, MAP, "card"), "update.pkg"),
                        d.image], text=True)
            bad = [l.strip() for l in done.stdout.splitlines() if l.strip() and " ok" not in l]
            why += "; updpkg verify: " + (" / ".join(bad) if bad else "every module ok")
            return key, "diverged", why
        if needed_factory is not None:
            return key, BRICKED, needed_factory
        return key, "healed" if mixed else "converged", None
    except MatrixError as e:
        return key, "diverged", str(e)
    finally:
        if not keep:
            shutil.rmtree(root, ignore_errors=True)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("bin_dir")
    p.add_argument("--updates", default="two_stage,factory")
    p.add_argument("--models", default="kept,lost,seeded")
    p.add_argument("--jobs", type=int, default=int(os.environ.get("MATRIX_JOBS", "8")))
    p.add_argument("--keep", action="store_true", help="keep every point's device")
    p.add_argument("--updater", help="the updater to run (default: the build's updater-sim)")
    p.add_argument("--work", help="work folder (default: BIN_DIR/power_cut/UPDATES)")
    p.add_argument("--seeds", type=int, default=3, help="seeds a point under the seeded model")
    p.add_argument("--cut-runs", help="cut only in these runs of the update (default: all)")
    p.add_argument("--fault", action="append", default=[], help="a plan line for every run")
    p.add_argument("--compress", action="store_true", help="both packages compressed")
    p.add_argument("--no-manifest", action="store_true",
                   help="both packages without a manifest: the writer compares chunk by chunk")
    p.add_argument("--expect-bricked", action="store_true",
                   help="succeed only when no point diverges and some point bricks")
    p.add_argument("--expect-divergence", action="store_true",
                   help="succeed only when some point diverges or bricks at a write")
    a = p.parse_args(argv[1:])
    bin_dir = os.path.abspath(a.bin_dir)
    device_map.use_build(bin_dir)
    if a.updater:
        UPDATER.append(os.path.abspath(a.updater))
    FAULTS.extend(a.fault)
    if a.compress:
        CREATE.append("--compress=3")
    if a.no_manifest:
        CREATE.append("--no-manifest")
    cut_runs = None if a.cut_runs is None else {int(r) for r in a.cut_runs.split(",")}
    work = a.work or os.path.join(bin_dir, "power_cut", a.updates.replace(",", "+"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    template, devsim = prepare(work, bin_dir)
    diverged_any = bricked_any = bricked_at_write = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        for update in a.updates.split(","):
            mode = UPDATES[update]
            folder = os.path.join(work, update)
            os.makedirs(folder)
            ref_image, last, counts = reference(template, devsim, mode, folder)
            cuts = [(r + 1, kind, k) for r, (writes, flushes) in enumerate(counts)
                    if cut_runs is None or r + 1 in cut_runs
                    for kind, n in (("write", writes), ("flush", flushes)) for k in range(1, n + 1)]
            for model in a.models.split(","):
                tries = a.seeds if model == "seeded" else 1
                jobs = [(template, devsim, mode, folder, model, i * tries + t, r, kind, k, ref_image,
                         last, a.keep) for i, (r, kind, k) in enumerate(cuts) for t in range(tries)]
                results = list(pool.map(point, jobs))
                worst = {}
                for i, (_, outcome, _) in enumerate(results):
                    worst[i // tries] = max(worst.get(i // tries, 0), OUTCOMES.index(outcome))
                count = {o: sum(1 for w in worst.values() if OUTCOMES[w] == o) for o in OUTCOMES}
                bricked_cuts = sum(1 for _, outcome, _ in results if outcome == BRICKED)
                bricked = "bricked" if mode == "0" else "needed the factory's start"
                print("power-cut matrix: %s update, cache %s%s, another opener%s: points tried %d, "
                      "converged %d, healed %d, %s %d (cuts %d of %d), diverged %d" %
                      (update, model, "" if tries == 1 else " (%d seeds a point)" % tries,
                       "".join(", fault " + f for f in a.fault), len(cuts), count["converged"],
                       count["healed"], bricked, count[BRICKED], bricked_cuts, len(results),
                       count["diverged"]))
                for outcome in (BRICKED, "diverged"):
                    shown = [(key, why) for key, o, why in results if o == outcome]
                    for key, why in shown[:10]:
                        print("  %s at %s: %s" % (bricked if outcome == BRICKED else outcome, key,
                                                  why))
                sys.stdout.flush()
                diverged_any = diverged_any or count["diverged"] > 0
                bricked_any = bricked_any or count[BRICKED] > 0
                bricked_at_write = bricked_at_write or any(
                    o == BRICKED and ", write " in key for key, o, _ in results)
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    if a.expect_divergence:
        found = diverged_any or bricked_at_write
        if not found:
            print("power-cut matrix: no point diverged or bricked at a write, but one was expected")
        return 0 if found else 1
    if a.expect_bricked and not diverged_any and not bricked_any:
        print("power-cut matrix: no point bricked, but one was expected")
        return 1
    return 1 if diverged_any else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except MatrixError as e:
        print("power-cut matrix: %s" % e, file=sys.stderr)
        sys.exit(2)
