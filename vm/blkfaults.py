"""I/O faults below the guest: qemu's blkdebug driver between a drive and its
image, and the card as a FAT disk of its own so that its reads can fail too.

    import blkfaults
    card = blkfaults.fat_card(image, files)    the card's disk; where each file lies
    drive, rules = blkfaults.rules_for(words, target)   words: the scenario's
    sd_options, drives = blkfaults.drives(sd, card_image, drive, rules_file)

A fault is named as a scenario names it (`fault-vm WORDS`):

    mmc write-error MODULE|version-block   every write of a sector in the
                                    middle of the module's region (or of the
                                    version block) fails
    mmc read-error MODULE|RECORD    every read of that sector fails; RECORD:
                                    version-block, oem-record or serial, the
                                    record's own sector
    card read-error MODULE          every read of the card's sector that holds
                                    the middle of the module's payload fails
    card gone MODULE                every read of the package's sectors from
                                    the middle of the module's payload on fails

and its rules are written from the device map (`updpkg info --json`, its
"map") and from where the package lies on the card's image.
"""

import os
import struct
import subprocess

MIB = 1024 * 1024
CARD_MIB = 64


class Target:
    """What a fault's rules are written from: the device map (vmguest.DeviceMap),
    the image before the runs, the package's bytes with its records (updpkg
    list --json's "records") and where the package starts on the card's image."""

    def __init__(self, dmap, initial, package, records, card_package_at):
        self.map, self.initial = dmap, initial
        self.package, self.records = package, records
        self.card_package_at = card_package_at

    def record(self, module):
        r = next((r for r in self.records if r["module"] == module), None)
        if r is None:
            raise SystemExit("blkfaults: the package has no %s to fail" % module)
        return r

    def payload(self, module):
        r = self.record(module)
        return self.package[r["offset"]:r["offset"] + r["bytes"]]


# ---- the card: one FAT file system written on the host --------------------------

def fat_card(path, files, mib=CARD_MIB):
    """A FAT16 image of MIB MiB holding `files` ((name, bytes), 8.3 names)
    back to back in the root folder, each in contiguous clusters. Returns
    {name: byte offset of the file in the image}."""
    sectors_per_cluster = 8
    while mib * MIB // (512 * sectors_per_cluster) > 65000:
        sectors_per_cluster *= 2
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["mkfs.fat", "-F", "16", "-s", str(sectors_per_cluster), "-n", "UPDATESD",
                    "-i", "1234abcd", "-C", path, str(mib * 1024)], check=True,
                   stdout=subprocess.DEVNULL)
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
            if not (0 < len(base) <= 8 and len(ext) <= 3) or name != name.lower():
                raise SystemExit("blkfaults: '%s' is not a lower-case 8.3 name" % name)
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
        raise SystemExit("blkfaults: the card image is not sound:\n" + check.stdout + check.stderr)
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


def telling_sector(target, module):
    """The sector of the module's region nearest its payload's middle whose
    payload differs from what the device holds there: a write lost anywhere
    else would leave the right bytes (a file system image is mostly zeros)."""
    start = next(m["at"] for m in target.map.modules if m["module"] == module)
    data = target.payload(module)
    with open(target.initial, "rb") as f:
        f.seek(start)
        old = f.read(len(data))
    unit = target.map.sector_bytes
    count = len(data) // unit
    for k in sorted(range(count), key=lambda k: abs(k - count // 2)):
        if data[unit * k:unit * (k + 1)] != old[unit * k:unit * (k + 1)]:
            return start // unit + k
    raise SystemExit("blkfaults: %s's payload is what the device holds" % module)


# The tail's records a fault may name, by their key in the device map.
RECORDS = {"version-block": "versionBlock", "oem-record": "oemInfo", "serial": "serial"}


def _mmc_sector(target, what):
    if what in RECORDS:
        return target.map.records[RECORDS[what]]["sector"]
    return telling_sector(target, what)


def _mmc_write_error(target, what):
    return rule("write", _mmc_sector(target, what))


def _mmc_read_error(target, what):
    return rule("read", _mmc_sector(target, what))


def _card_middle(target, what):
    r = target.record(what)
    return target.card_package_at + r["offset"] + r["bytes"] // 2


def _card_read_error(target, what):
    return rule("read", _card_middle(target, what) // target.map.sector_bytes)


def _card_gone(target, what):
    # A rule every 4 KiB: the smallest read the page cache makes.
    unit = target.map.sector_bytes
    end = target.card_package_at + len(target.package)
    first = _card_middle(target, what) // unit // 8 * 8
    return "".join(rule("read", s) for s in range(first, end // unit, 8))


# Every fault a scenario can name (`fault-vm DRIVE KIND WHAT`; the scenario
# reader takes them from here): (drive, kind) -> its rules, and the records
# of the tail WHAT may name beside the modules.
FAULTS = {
    ("mmc", "write-error"): (_mmc_write_error, ("version-block",)),
    ("mmc", "read-error"): (_mmc_read_error, ("version-block", "oem-record", "serial")),
    ("card", "read-error"): (_card_read_error, ()),
    ("card", "gone"): (_card_gone, ()),
}


def rules_for(words, target):
    """The fault as (drive, rules text): drive "mmc" or "card"."""
    drive, kind, what = words
    return drive, FAULTS[(drive, kind)][0](target, what)


def drives(sd, card, drive=None, rules=None):
    """Guest(sd_options=..., drives=...) for a boot with the card's disk and,
    when drive is given, the rules file between that drive and its image.
    Both drives report errors to the guest."""
    sd_options, card_file = {}, card
    if drive == "mmc":
        sd_options["file"] = "blkdebug:%s:%s" % (rules, sd)
    elif drive == "card":
        card_file = "blkdebug:%s:%s" % (rules, card)
    return sd_options, [dict(id="card", file=card_file, format="raw", rerror="report",
                             werror="report")]
