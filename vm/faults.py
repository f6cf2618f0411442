#!/usr/bin/env python3
"""I/O faults on the real kernel: a failing MMC and a failing card, injected
below the guest by qemu's blkdebug driver.

    vm/faults.py --updater BIN --dtb DTB --devsim DEVSIM --updpkg UPDPKG
                 --work DIR [--jobs P] [--only NAME,...]

An update of Kernel, Logo and the file system (one stage) on a 1 GiB device
holding older firmware. The card is a disk of its own (virtio, one FAT file
system holding the package, mounted at /mnt/updatesd), so that its reads can
fail too. Each fault is a line in the words of a scenario:

    fault-vm mmc write-error MODULE|version-block   every write of a sector
                                    in the middle of the module's region (or
                                    of the version block) fails
    fault-vm mmc read-error MODULE  every read of a sector in the middle of
                                    the module's region fails
    fault-vm card read-error MODULE every read of the card's sector that holds
                                    the middle of the module's payload fails
    fault-vm card gone MODULE       every read of the package's sectors from
                                    the middle of the module's payload on fails

and the tier writes blkdebug's rules from the device map (`updpkg info
--json`, its "map") and the card image's own layout. The guest boots with
the fault until a run fails (or ends); that run's line, exit status and
ending must be the table's. Then the image is read: every module whose
version the version block records as the package's must equal its payload.
Then the guest boots with a healthy MMC and card until a run prints "The
End", and the image (every module region with partition 2, the version
block, the partition table) must equal that of an uninterrupted run. The
last line gives the figures:

    faults: tried N, as expected E, false versions 0, converged C
"""

import json
import concurrent.futures
import os
import shutil
import struct
import subprocess
import sys
import time

import vmguest
from vmguest import MIB, PACKAGE, run

sys.path.insert(0, os.path.join(os.path.dirname(vmguest.HERE), "tests"))
import device_map as device_map_reader  # noqa: E402  the device's places, from the tools

CARD_MIB = 64
MAX_BOOTS = 4

NAMES = {"boot": "Boot", "hard": "HardInfo", "oem": "OEMInfo", "rckn": "RecKernel",
         "rcfs": "RecFileSystem", "kn": "Kernel", "logo": "Logo", "fs": "FileSystem"}

# The package: module, size, version (the device holds version 1 of each).
MODULES = [("kn", 2 * MIB, 2), ("logo", 100 * 1024, 2), ("fs", 8 * MIB, 2)]

DATA_NOT_SAME = "!!!!!!!!!  ERROR : data not same !!!!!"
ENDS_EARLY = "!!!!!!!!!  ERROR : package ends early:"
THE_END = "The End"
NOT_SAVED = "!!!!!!!!!  ERROR : the version block is not written"

# name: (fault-vm line, the failing run's line, its exit status, its ending)
FAULTS = {
    "tail-write": ("mmc write-error Kernel", DATA_NOT_SAME, 1, "restart"),
    "part2-write": ("mmc write-error FileSystem", DATA_NOT_SAME, 1, "restart"),
    "version-write": ("mmc write-error version-block", NOT_SAVED, 1, "restart"),
    "medium-read": ("mmc read-error Kernel", DATA_NOT_SAME, 1, "restart"),
    "card-read": ("card read-error Kernel", ENDS_EARLY, 1, "restart"),
    "card-gone": ("card gone FileSystem", ENDS_EARLY, 1, "restart"),
}


# ---- the device map -----------------------------------------------------------

def device_map(updpkg, image):
    """Where each module and the version block lie on the disk, in bytes, from
    the device map of the tools (tests/device_map.py): {"modules": {name: (at,
    bytes)}, "versionBlock": at}."""
    m = device_map_reader.describe(updpkg, image)["map"]
    modules = {e["module"]: (e["at"], e["bytes"]) for e in m["modules"] if e["at"] is not None}
    return {"modules": modules, "versionBlock": m["records"]["versionBlock"]["at"]}


# ---- the card: one FAT file system written on the host --------------------------

def fat_card(path, files, mib=CARD_MIB):
    """A FAT16 image of MIB MiB holding `files` ((name, bytes), 8.3 lower
    case names) back to back in the root folder, each in contiguous clusters.
    Returns {name: byte offset of the file in the image}."""
    sectors_per_cluster = 8
    while mib * MIB // (512 * sectors_per_cluster) > 65000:
        sectors_per_cluster *= 2
    if os.path.exists(path):
        os.remove(path)
    run(["mkfs.fat", "-F", "16", "-s", str(sectors_per_cluster), "-n", "UPDATESD", "-i",
         "1234abcd", "-C", path, str(mib * 1024)], stdout=subprocess.DEVNULL)
    where = {}
    with open(path, "r+b") as f:
        boot = f.read(512)
        (bps,) = struct.unpack_from("<H", boot, 11)
        spc = boot[13]
        (reserved,) = struct.unpack_from("<H", boot, 14)
        fats = boot[16]
        (root_entries,) = struct.unpack_from("<H", boot, 17)
        (fat_sectors,) = struct.unpack_from("<H", boot, 22)
        cluster_bytes = bps * spc
        fat_at = reserved * bps
        root_at = fat_at + fats * fat_sectors * bps
        data_at = root_at + root_entries * 32
        f.seek(fat_at)
        fat = bytearray(f.read(fat_sectors * bps))
        f.seek(root_at)
        root = bytearray(f.read(root_entries * 32))
        slot = next(i for i in range(root_entries) if root[32 * i] == 0)
        cluster = 2
        date = ((2026 - 1980) << 9) | (12 << 5) | 21
        for name, data in files:
            base, _, ext = name.partition(".")
            count = max(1, -(-len(data) // cluster_bytes))
            at = data_at + (cluster - 2) * cluster_bytes
            f.seek(at)
            f.write(data)
            where[name] = at
            for i in range(count):
                struct.pack_into("<H", fat, 2 * (cluster + i),
                                 0xFFFF if i == count - 1 else cluster + i + 1)
            entry = bytearray(32)
            entry[0:11] = (base.upper().ljust(8) + ext.upper().ljust(3)).encode()
            entry[11] = 0x20
            entry[12] = 0x18  # base and extension shown in lower case
            struct.pack_into("<HHHHHIH", entry, 16, date, date, 0, 0, date, cluster, 0)
            struct.pack_into("<HI", entry, 26, cluster, len(data))
            root[32 * slot:32 * slot + 32] = entry
            slot += 1
            cluster += count
        for n in range(fats):
            f.seek(fat_at + n * fat_sectors * bps)
            f.write(fat)
        f.seek(root_at)
        f.write(root)
    check = subprocess.run(["fsck.fat", "-n", path], capture_output=True, text=True)
    if check.returncode != 0:
        raise SystemExit("faults: the card image is not sound:\n" + check.stdout + check.stderr)
    return where


# ---- blkdebug's rules -----------------------------------------------------------

def rule(kind, sector):
    """Every read (or write) that covers the sector fails with EIO. Without
    iotype a rule armed by a write event fails the next request of any kind
    (the page cache's read before a partial write took it). Persistent: the
    kernel writes a page again when it is dirtied again, and a write lost
    once would be mended by the next one."""
    return ('[inject-error]\nevent = "%s_aio"\niotype = "%s"\nerrno = "5"\nsector = "%d"\n'
            'once = "off"\n\n' % (kind, kind, sector))


def telling_sector(update, module):
    """The sector of the module's region nearest its payload's middle whose
    payload differs from what the device holds there: a write lost anywhere
    else would leave the right bytes (a file system image is mostly zeros)."""
    start, _ = update.map["modules"][module]
    data = update.payloads[next(t for t, n in NAMES.items() if n == module)]
    with open(update.initial, "rb") as f:
        f.seek(start)
        old = f.read(len(data))
    count = len(data) // 512
    for k in sorted(range(count), key=lambda k: abs(k - count // 2)):
        if data[512 * k:512 * k + 512] != old[512 * k:512 * k + 512]:
            return start // 512 + k
    raise SystemExit("faults: %s's payload is what the device holds" % module)


def rules_for(line, update):
    """The fault-vm line as (drive, rules text): drive "mmc" or "card"."""
    words = line.split()
    drive, kind, what = words[0], words[1], words[2]
    if drive == "mmc":
        if what == "version-block":
            at = update.map["versionBlock"]
        else:
            at = telling_sector(update, what) * 512
        sector = at // 512
        if kind == "write-error":
            return drive, rule("write", sector)
        if kind == "read-error":
            return drive, rule("read", sector)
    if drive == "card":
        tag = next(t for t, n in NAMES.items() if n == what)
        middle = update.card_package + update.payload_at[tag] + update.sizes[what] // 2
        if kind == "read-error":
            return drive, rule("read", middle // 512)
        if kind == "gone":
            # A rule every 4 KiB: the smallest read the page cache makes.
            end = update.card_package + update.package_bytes
            first = middle // 512 // 8 * 8
            return drive, "".join(rule("read", s) for s in range(first, end // 512, 8))
    raise SystemExit("faults: cannot read the fault-vm line '%s'" % line)


# ---- the update -----------------------------------------------------------------

class Update:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        modules = os.path.join(self.work, "modules")
        os.makedirs(modules)
        records = []
        self.payloads, self.sizes = {}, {}
        for tag, size, version in MODULES:
            path = os.path.join(modules, tag + (".img" if tag == "fs" else ".bin"))
            if tag == "fs":
                run(["mkfs.fat", "-C", "-n", "FAULTS", "-i", "12345678", path, str(size // 1024)],
                    stdout=subprocess.DEVNULL)
            else:
                with open(path, "wb") as f:
                    f.write(vmguest.payload(tag, size))
            with open(path, "rb") as f:
                self.payloads[tag] = f.read()
            self.sizes[NAMES[tag]] = len(self.payloads[tag])
            records.append("%s=%s:%d" % (tag, path, version))
        self.versions = {tag: version for tag, _, version in MODULES}
        # No manifest: the payloads are read first by the writer, so that a
        # card's read error meets it in the middle of a module.
        card = os.path.join(self.work, "card")
        os.makedirs(card)
        self.package = vmguest.package(args.updpkg, os.path.join(card, "update.pkg"), records,
                                       ["--no-manifest"])
        with open(self.package, "rb") as f:
            package = f.read()
        self.package_bytes = len(package)
        listing = json.loads(subprocess.run([args.updpkg, "list", "--json", self.package],
                                            check=True, capture_output=True, text=True).stdout)
        self.payload_at = {r["tag"]: r["offset"] for r in listing["records"]}
        self.card_image = os.path.join(self.work, "card.img")
        self.card_package = fat_card(self.card_image, [("update.pkg", package)])["update.pkg"]
        empty_card = os.path.join(self.work, "empty-card")
        os.makedirs(empty_card)
        self.initial = vmguest.sparse_copy(
            vmguest.older_device(self.work, args.devsim, empty_card),
            os.path.join(self.work, "initial.img"))
        self.map = device_map(args.updpkg, self.initial)
        self.initrd = vmguest.initramfs(os.path.join(self.work, "guest.cpio.gz"), args.updater,
                                        "0", PACKAGE, None, hold_open=True,
                                        card_disk=True)


def boot(update, folder, sd, card, rules=None):
    """One boot; rules: (drive, rules file) or None for healthy drives."""
    sd_options, card_file = {}, card
    if rules and rules[0] == "mmc":
        sd_options["file"] = "blkdebug:%s:%s" % (rules[1], sd)
    if rules and rules[0] == "card":
        card_file = "blkdebug:%s:%s" % (rules[1], card)
    drives = [dict(id="card", file=card_file, format="raw", rerror="report", werror="report")]
    g = vmguest.Guest(update.initrd, update.args.dtb, sd, folder,
                      timeout=update.args.boot_timeout, sd_options=sd_options, drives=drives)
    return g.run()


def regions_of(update, image):
    parts = {}
    with open(image, "rb") as f:
        def read(start, length):
            f.seek(start)
            return f.read(length)
        parts["partition table"] = read(0, 512)
        for name, (at, length) in update.map["modules"].items():
            parts[name] = read(at, length)
        parts["version block"] = read(update.map["versionBlock"], 64)
    return parts


def recorded_versions(update, image):
    with open(image, "rb") as f:
        f.seek(update.map["versionBlock"])
        block = f.read(64)
    if block[:4] != b"boot":
        return {}
    order = ["boot", "hard", "oem", "rckn", "rcfs", "kn", "logo", "fs"]
    return {t: struct.unpack_from("<i", block, 8 * i + 4)[0] for i, t in enumerate(order)}


def false_versions(update, image):
    """The modules recorded at the package's version whose bytes on the image
    are not their payload."""
    versions = recorded_versions(update, image)
    false = []
    with open(image, "rb") as f:
        for tag, data in update.payloads.items():
            if versions.get(tag) != update.versions[tag]:
                continue
            f.seek(update.map["modules"][NAMES[tag]][0])
            if f.read(len(data)) != data:
                false.append(NAMES[tag])
    return false


def card_of(update, folder):
    """A copy of the card for one case: qemu locks a drive's image."""
    return vmguest.sparse_copy(update.card_image, os.path.join(folder, "card.img"))


def until_the_end(update, folder, sd, first):
    card = os.path.join(folder, "card.img")
    boots = []
    for k in range(first, first + MAX_BOOTS):
        r = boot(update, os.path.join(folder, "boot-%d" % k), sd, card)
        boots.append(r)
        if not r.ok or THE_END.encode() in r.stdout:
            break
    return boots


def reference_run(update):
    folder = os.path.join(update.work, "reference")
    os.makedirs(folder)
    sd = vmguest.sparse_copy(update.initial, os.path.join(folder, "sd.img"))
    card_of(update, folder)
    boots = until_the_end(update, folder, sd, 1)
    if not boots[-1].ok or THE_END.encode() not in boots[-1].stdout:
        raise SystemExit("faults: the uninterrupted run did not end (see %s)" % folder)
    return sd


def fault_case(update, name):
    line, want_line, want_status, want_end = FAULTS[name]
    folder = os.path.join(update.work, name)
    os.makedirs(folder)
    sd = vmguest.sparse_copy(update.initial, os.path.join(folder, "sd.img"))
    drive, text = rules_for(line, update)
    rules = os.path.join(folder, "blkdebug.conf")
    with open(rules, "w") as f:
        f.write(text)
    result = dict(name=name, line=line, problems=[], folder=folder, sd=sd)
    faulted = boot(update, os.path.join(folder, "boot-1"), sd, card_of(update, folder),
                   (drive, rules))
    if not faulted.ok:
        result["problems"].append("the faulted boot: " + faulted.why)
        return result
    out = faulted.stdout.decode("utf-8", "replace")
    result["said"] = [l for l in out.splitlines()
                      if "ERROR" in l or THE_END in l or l.startswith("cannot")][:2]
    if want_line not in out:
        result["problems"].append("no line '%s'" % want_line)
    if faulted.status != want_status or faulted.end != want_end:
        result["problems"].append("exit %s, %s (expected %d, %s)" %
                                  (faulted.status, faulted.end, want_status, want_end))
    with open(os.path.join(faulted.out, "dmesg"), "rb") as f:
        errors = [l for l in f.read().decode("utf-8", "replace").splitlines()
                  if "error" in l.lower() or "I/O" in l]
    result["kernel"] = errors[:3]
    before, after = regions_of(update, update.initial), regions_of(update, sd)
    result["changed"] = ", ".join(k for k in before if before[k] != after[k]) or "nothing"
    left = recorded_versions(update, sd)
    result["left"] = " ".join("%s=%s" % (t, left[t]) for t in update.versions) if left else "none"
    result["false"] = false_versions(update, sd)
    if result["false"]:
        result["problems"].append("versions recorded for data not on the medium: %s" %
                                  ", ".join(result["false"]))
    healed = until_the_end(update, folder, sd, 2)
    result["healed"] = healed[-1].ok and THE_END.encode() in healed[-1].stdout
    result["boots"] = 1 + len(healed)
    if not result["healed"]:
        result["problems"].append("the healthy runs did not end with \"The End\"")
    return result


def main():
    p = vmguest.script_arguments(__doc__)
    p.add_argument("--jobs", type=int, default=3, help="guests side by side")
    p.add_argument("--boot-timeout", type=int, default=240)
    p.add_argument("--only", help="these faults alone (comma-separated names)")
    args = p.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    update = Update(args)
    names = args.only.split(",") if args.only else list(FAULTS)
    begun = time.time()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        ref = pool.submit(reference_run, update)
        futures = [pool.submit(fault_case, update, n) for n in names]
        reference = regions_of(update, ref.result())
        results = []
        for f in futures:
            r = f.result()
            if r.get("healed"):
                got = regions_of(update, r["sd"])
                differ = [k for k in reference if got[k] != reference[k]]
                r["converged"] = not differ
                if differ:
                    r["problems"].append("after the healthy runs %s differ from an "
                                         "uninterrupted run's" % ", ".join(differ))
            results.append(r)
            print("faults: %-13s fault-vm %-30s %s; said %s; changed %s; versions left %s; "
                  "kernel %s; boots %s" %
                  (r["name"], r["line"], "as expected" if not r["problems"] else
                   "WRONG: " + "; ".join(r["problems"]), r.get("said"), r.get("changed"),
                   r.get("left"),
                   r.get("kernel") or "nothing", r.get("boots")), flush=True)
    expected = sum(1 for r in results if not r["problems"])
    false = sum(len(r.get("false", [])) for r in results)
    converged = sum(1 for r in results if r.get("converged"))
    summary = ("faults: tried %d, as expected %d, false versions %d, converged %d; %.0f s" %
               (len(results), expected, false, converged, time.time() - begun))
    print(summary)
    with open(os.path.join(args.work, "summary.txt"), "w") as f:
        f.write(summary + "\n")
    return 0 if expected == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
