"""A device as the desk tools describe it (README: "JSON", the "map").

Scripts take every place on a device from here, that is from the C++
tables through `updpkg info --json`: module regions, record sectors,
partition spans, tags, the MBR's byte places and the device's paths,
never from constants of their own. What every device has, whatever its
size (the modules' names and tags, the sector size, the version block's
entry layout, the OEM project name's limit), is also in the build's
device_facts.json (tools/device_facts.h), for readers that run before any
device exists. A partition is read from the table an image holds
(table_partition, image_table_partition); the layout the partition step
writes is the map's "layout".
"""

import json
import os
import subprocess
import tempfile


# Names the device_facts.json to read; ctest sets it for every test, the
# scripts given a build folder default to that build's (use_build).
FACTS_VARIABLE = "UPDATER_DEVICE_FACTS"
_facts = None


def use_build(bin_dir):
    """Takes the facts of the build in bin_dir, unless the environment names others."""
    os.environ.setdefault(FACTS_VARIABLE, os.path.join(bin_dir, "device_facts.json"))


def facts():
    """The build's device facts: sectorBytes, modules (slot, module, tag,
    tagBytes, target, chunk), versionEntry, oemProjectMaxBytes, paths."""
    global _facts
    if _facts is None:
        path = os.environ.get(FACTS_VARIABLE)
        if not path:
            raise RuntimeError("%s names no device_facts.json of a build" % FACTS_VARIABLE)
        with open(path) as f:
            _facts = json.load(f)
    return _facts


def describe(updpkg, device):
    """updpkg info --json DEVICE (an image file or a devsim folder)."""
    done = subprocess.run([updpkg, "info", "--json", device], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("updpkg info %s: %s" % (device, done.stderr.strip()))
    return json.loads(done.stdout)


def of_size(updpkg, sectors):
    """The map of a disk of `sectors` sectors, which depends on nothing
    else: read from a sparse image of that size."""
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "disk")
        with open(image, "wb") as f:
            f.truncate(sectors * facts()["sectorBytes"])
        return describe(updpkg, image)["map"]


def module(device_map, tag):
    """The map's row of the module with this tag."""
    for m in device_map["modules"]:
        if m["tag"] == tag:
            return m
    raise KeyError(tag)


def table_partition(description, number):
    """(first sector, sectors) of partition `number` of the image's own
    table, or None when it has no table or no such partition."""
    table = description["partitionTable"]
    if not table["bootSignature"]:
        return None
    entry = table["entries"][number - 1]
    return (entry["start"], entry["sectors"]) if entry["sectors"] else None


def device_file(root, device_map, name):
    """A device path of the map's "paths" inside a devsim folder."""
    return os.path.join(root, device_map["paths"][name].lstrip("/"))


def image_table_partition(image, device_map, number):
    """(first sector, sectors) of partition `number` in the table on an
    image file, read at the map's MBR byte places; None without one."""
    mbr = device_map["mbr"]
    with open(image, "rb") as f:
        sector = f.read(mbr["signatureAt"] + 2)
    if sector[mbr["signatureAt"]:] != b"\x55\xaa":
        return None
    entry = mbr["entriesAt"] + mbr["entryBytes"] * (number - 1)
    start = int.from_bytes(sector[entry + mbr["startAt"]:entry + mbr["startAt"] + 4], "little")
    count = int.from_bytes(sector[entry + mbr["countAt"]:entry + mbr["countAt"] + 4], "little")
    return (start, count) if count else None
