#!/usr/bin/env python3
"""Runs the ARM updater on a real kernel in qemu and judges the run.

    vmtest.py [options] smoke
    vmtest.py [options] factory | two-stage | wrong-package

smoke boots the guest once on a blank 1 GiB card with no package: the banner,
the partition step with its format, the framebuffer, the shell record and
the real restart must all be there.

The scenarios make a device with devsim and a package with updpkg, run the
update on the real kernel (one boot per run, on the same SD image) and, from
the same image and package, on the simulated device; then they check the SD
image on the host (updpkg verify, the partition table, fsck.fat on a
formatted partition 1) and compare the two platforms: standard output line by
line, the shell command lines, the framebuffer memory and the final image.

Everything a run leaves is kept in the work folder: per boot the console log,
stdout, command record and a PNG of the framebuffer, and the sim device.
"""

import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import zlib

PANEL_W, PANEL_H = 600, 800
SECTORS = 2097152  # 1 GiB: the emulated SD controller wants a power of two
# The fixed layout the partition step writes on a 1 GiB device.
LAYOUT = [(32, 868320), (868352, 819200), (1687552, 102400), (1789952, 102400)]
CARD = "/mnt/updatesd"
PACKAGE = CARD + "/update.pkg"
FLAG_SET = "echo 1 > /sys/class/misc/reboot-flag/reboot"
FLAG_CLEAR = "echo 0 > /sys/class/misc/reboot-flag/reboot"
MKDOSFS = "/sbin/mkdosfs -F 32 /dev/mmcblk0p1"
END_BANNER = "------               The End         ---------"

# Lines of standard output allowed to differ between the two platforms,
# as (pattern, why). A line may differ only when both sides match a pattern.
PLATFORM_LINES = []

KIB = 1024
MIB = 1024 * KIB


def oem_payload(project, size=512):
    """An OEM info module: 4 bytes not interpreted, the project name at byte 4."""
    head = b"OEM\x01" + project.encode() + b"\x00"
    return head + bytes(size - len(head))


# Each scenario: the device devsim makes, the package's modules as
# (tag, size or payload, version), extra card files, the mode, and per run
# the exit status and the ending expected.
SCENARIOS = {
    "factory": dict(
        device=["--no-info", "--serial", "VM-FACTORY-0001"],
        modules=[("oem", oem_payload("VMTEST"), 3), ("boot", 64 * KIB, 3),
                 ("hard", 16 * KIB, 3), ("rckn", 256 * KIB, 3), ("rcfs", 512 * KIB, 3),
                 ("kn", 512 * KIB, 3), ("logo", 128 * KIB, 3), ("fs", 1 * MIB, 3)],
        card={"wfconf.ini": b"wf_wbf=panel.wbf\r\nwf_info=panel.info\r\n",
              "panel.wbf": b"W" * 4096, "panel.info": b"I" * 256},
        mode="1",
        runs=[dict(status=1, end="poweroff")],
        formatted=True, written=True),
    "two-stage": dict(
        device=["--project", "VMTEST", "--serial", "VM-UPDATE-0002",
                "--version", "boot=1", "--version", "hard=1", "--version", "oem=1",
                "--version", "rckn=1", "--version", "rcfs=1", "--version", "kn=1",
                "--version", "logo=1", "--version", "fs=1"],
        modules=[("oem", oem_payload("VMTEST"), 2), ("boot", 64 * KIB, 2),
                 ("hard", 16 * KIB, 2), ("kn", 512 * KIB, 2), ("logo", 128 * KIB, 2),
                 ("fs", 1 * MIB, 2)],
        card={},
        mode="0",
        runs=[dict(status=0, end="restart"), dict(status=1, end="restart")],
        formatted=False, written=True),
    "wrong-package": dict(
        device=["--project", "VMTEST", "--serial", "VM-WRONG-0003",
                "--version", "boot=1", "--version", "oem=1", "--version", "kn=1"],
        modules=[("oem", oem_payload("OTHERPRJ"), 2), ("boot", 64 * KIB, 2),
                 ("kn", 256 * KIB, 2)],
        card={},
        mode="0",
        runs=[dict(status=0, end="restart")],
        formatted=False, written=False),
}


class Checks:
    """Collects failed checks; a scenario goes on after one, to show them all."""

    def __init__(self):
        self.failed = []

    def check(self, ok, what):
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        if not ok:
            self.failed.append(what)
        return ok


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def lines_of(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace").splitlines()


def write_png(raw, path, width=PANEL_W, height=PANEL_H):
    """r5g6b5 little-endian pixels to an RGB PNG."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        line = raw[y * width * 2:(y + 1) * width * 2]
        for (p,) in struct.iter_unpack("<H", line):
            rows += bytes(((p >> 11) * 255 // 31, ((p >> 5) & 63) * 255 // 63,
                           (p & 31) * 255 // 31))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(rows), 6)))
        f.write(chunk(b"IEND", b""))


def sparse_copy(src, dst):
    run(["cp", "--sparse=always", src, dst])


class Guest:
    """One boot of the real-kernel guest."""

    def __init__(self, args):
        self.args = args
        self.source = args.source

    def boot(self, out, sd, mode, package, card):
        initrd = out + ".initrd.gz"
        run([os.path.join(self.source, "vm/build-initramfs.sh"), "--updater", self.args.updater,
             "--mode", mode, "--package", package, "--card", card, initrd])
        done = subprocess.run([os.path.join(self.source, "vm/run-guest.sh"), "--initrd", initrd,
                               "--dtb", self.args.dtb, "--sd", sd, "--out", out,
                               "--timeout", str(self.args.boot_timeout)])
        os.remove(initrd)
        result = dict(ok=done.returncode == 0, out=out)
        if not result["ok"]:
            return result
        with open(os.path.join(out, "stdout"), "rb") as f:
            result["stdout"] = f.read()
        with open(os.path.join(out, "status")) as f:
            result["status"] = int(f.read().strip())
        with open(os.path.join(out, "end")) as f:
            result["end"] = f.read().strip()
        result["record"] = lines_of(os.path.join(out, "record"))
        fb = os.path.join(out, "fb0.raw")
        result["fb"] = open(fb, "rb").read() if os.path.exists(fb) else b""
        times = dict(line.split() for line in lines_of(os.path.join(out, "times")))
        result["times"] = times
        print("      boot %s: init at %s s, updater %s-%s s, %s s in all" %
              (os.path.basename(out), times.get("boot"), times.get("updater-start"),
               times.get("updater-end"), times.get("wall")), flush=True)
        if result["fb"]:
            write_png(result["fb"][:PANEL_W * PANEL_H * 2], os.path.join(out, "fb0.png"))
        # The panel as each command line was issued: kept as pictures only.
        for name in os.listdir(out):
            m = re.match(r"fb-(\d+)\.raw$", name)
            if m:
                raw = os.path.join(out, name)
                with open(raw, "rb") as f:
                    write_png(f.read()[:PANEL_W * PANEL_H * 2],
                              os.path.join(out, "fb-%02d.png" % int(m.group(1))))
                os.remove(raw)
        return result


# ---- host checks of an SD image --------------------------------------------

def partition_table(image):
    dump = subprocess.run(["sfdisk", "--dump", image], capture_output=True, text=True)
    parts = []
    for line in dump.stdout.splitlines():
        m = re.match(r"\S+ : start=\s*(\d+), size=\s*(\d+), type=(\w+)", line)
        if m:
            parts.append((int(m.group(1)), int(m.group(2)), m.group(3)))
    return dump.stdout, parts


def check_layout(c, image, label):
    text, parts = partition_table(image)
    want = [(s, n, "83") for s, n in LAYOUT]
    c.check(parts == want, "%s: sfdisk --dump shows the fixed four-partition layout" % label)
    if parts != want:
        print(text)


# fsck.fat 4.2 takes busybox mkdosfs's blank (NUL-filled) volume label for a
# fault it would remove; that is the only complaint allowed.
FSCK_NOISE = [r"^fsck\.fat \d", r"^Label '' stored in boot sector is not valid\.$",
              r"^\s*Auto-removing label from boot sector\.$", r"^Leaving filesystem unchanged\.$",
              r"^\S+: \d+ files, \d+/\d+ clusters$", r"^$"]


def check_fat(c, image, work, label):
    start, count = LAYOUT[0]
    part = os.path.join(work, "p1.img")
    run(["dd", "if=" + image, "of=" + part, "bs=1M", "iflag=skip_bytes,count_bytes",
         "skip=%d" % (start * 512), "count=%d" % (count * 512), "conv=sparse", "status=none"])
    done = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
    os.remove(part)
    out = (done.stdout + done.stderr).splitlines()
    rest = [l for l in out if not any(re.match(p, l) for p in FSCK_NOISE)]
    ok = done.returncode in (0, 1) and not rest and any("files" in l for l in out)
    c.check(ok, "%s: fsck.fat -n finds partition 1 a sound FAT file system" % label)
    if not ok:
        print("\n".join(out))


def chunks(path, size=4 * MIB):
    with open(path, "rb") as f:
        while True:
            block = f.read(size)
            if not block:
                return
            yield block


def first_difference(x, y):
    step = 4096
    for i in range(0, len(x), step):
        if x[i:i + step] != y[i:i + step]:
            return i + next(j for j in range(step) if x[i + j] != y[i + j])
    return None


def differing_blocks(a, b, skip=()):
    """Where two equal-sized images differ, as the first differing byte of
    each 4 MiB block, leaving out the (start, length) byte ranges in skip."""
    out = []
    pos = 0
    for x, y in zip(chunks(a), chunks(b)):
        if x != y:
            x, y = bytearray(x), bytearray(y)
            for s, n in skip:
                lo, hi = max(s, pos) - pos, min(s + n, pos + len(x)) - pos
                if lo < hi:
                    x[lo:hi] = y[lo:hi] = bytes(hi - lo)
            where = first_difference(x, y)
            if where is not None:
                out.append(pos + where)
        pos += len(x)
    return out


# ---- the two platforms side by side ----------------------------------------

def compare_transcripts(c, vm_text, sim_text, label):
    vm_lines = vm_text.decode("utf-8", "replace").split("\n")
    sim_lines = sim_text.decode("utf-8", "replace").split("\n")
    diffs = []
    for i in range(max(len(vm_lines), len(sim_lines))):
        v = vm_lines[i] if i < len(vm_lines) else None
        s = sim_lines[i] if i < len(sim_lines) else None
        if v == s:
            continue
        allowed = [why for pat, why in PLATFORM_LINES
                   if v is not None and s is not None and re.search(pat, v) and re.search(pat, s)]
        if allowed:
            print("      line %d differs as a platform result (%s)" % (i + 1, allowed[0]))
            continue
        diffs.append((i + 1, v, s))
    c.check(not diffs, "%s: standard output is the same on the real kernel and the simulated device"
            % label)
    for n, v, s in diffs[:20]:
        print("      line %d\n        vm : %r\n        sim: %r" % (n, v, s))
    if len(diffs) > 20:
        print("      ... %d more differing lines" % (len(diffs) - 20))


class Sim:
    """The simulated device through devsim."""

    def __init__(self, args):
        self.devsim = args.devsim

    def create(self, root, options, card):
        run([self.devsim, "create", root, "--size", str(SECTORS)] + options +
            ["--card", card], stdout=subprocess.DEVNULL)

    def run(self, root, mode, runs):
        done = subprocess.run([self.devsim, "run", root, mode, PACKAGE, "--max-runs", str(runs),
                               "--argv0", "/usr/bin/updater"], capture_output=True, text=True)
        with open(os.path.join(root, "devsim-run.txt"), "w") as f:
            f.write(done.stdout + done.stderr)
        # "devsim: run N: restarted|ended, exit status S" for each run
        ends = {int(m.group(1)): ("restart" if m.group(2) == "restarted" else "poweroff",
                                  int(m.group(3)))
                for m in re.finditer(r"^devsim: run (\d+): (restarted|ended), exit status (\d+)$",
                                     done.stdout, re.M)}
        outs = []
        for k in range(1, runs + 1):
            path = os.path.join(root, "log", "run-%d.out" % k)
            text = open(path, "rb").read() if os.path.exists(path) else None
            end, status = ends.get(k, (None, None))
            outs.append(dict(stdout=text, end=end, status=status))
        return outs

    @staticmethod
    def commands(root):
        # "<exit status>\t<command line>": the exit status is the platform's own.
        return [l.split("\t", 1)[1] for l in lines_of(os.path.join(root, "log", "commands"))
                if "\t" in l]


def make_card(work, spec, args):
    card = os.path.join(work, "card")
    os.makedirs(card)
    specs = []
    rng = random.Random(2012)
    for tag, what, version in spec["modules"]:
        payload = what if isinstance(what, bytes) else rng.randbytes(what)
        path = os.path.join(work, "module-%s.bin" % tag)
        with open(path, "wb") as f:
            f.write(payload)
        specs.append("%s=%s:%d" % (tag, path, version))
    run([args.updpkg, "create", os.path.join(card, "update.pkg")] + specs,
        stdout=subprocess.DEVNULL)
    for name, data in spec["card"].items():
        with open(os.path.join(card, name), "wb") as f:
            f.write(data)
    return card


def scenario(name, args):
    spec = SCENARIOS[name]
    c = Checks()
    work = args.work
    card = make_card(work, spec, args)
    package = os.path.join(card, "update.pkg")
    sim = Sim(args)
    simroot = os.path.join(work, "sim")
    sim.create(simroot, spec["device"], card)
    sd = os.path.join(work, "sd.img")
    sparse_copy(os.path.join(simroot, "dev", "mmcblk0"), sd)
    initial = os.path.join(work, "initial.img")
    sparse_copy(sd, initial)

    guest = Guest(args)
    boots = []
    for k, want in enumerate(spec["runs"], 1):
        label = "%s run %d" % (name, k)
        g = guest.boot(os.path.join(work, "vm-run-%d" % k), sd, spec["mode"], PACKAGE, card)
        boots.append(g)
        if not c.check(g["ok"], "%s: the guest ran the updater to its end" % label):
            break
        c.check(g["status"] == want["status"],
                "%s: exit status %s (want %d)" % (label, g["status"], want["status"]))
        c.check(g["end"] == want["end"], "%s: ended by %s (want %s)" % (label, g["end"], want["end"]))
        rec = g["record"]
        if want["end"] == "restart":
            c.check(bool(rec) and rec[-1] == "reboot",
                    "%s: \"reboot\" is the last command line" % label)
        if name == "two-stage" and k == 1:
            c.check(FLAG_SET in rec and rec.index(FLAG_SET) == len(rec) - 2,
                    "%s: the reboot flag is set just before the restart" % label)
        if name == "two-stage" and k == 2:
            c.check(FLAG_CLEAR in rec and FLAG_SET not in rec,
                    "%s: the second stage clears the reboot flag" % label)
        if name == "wrong-package":
            c.check(b"Wrong update package!\n" in g["stdout"],
                    "%s: the wrong package is refused" % label)
            c.check(FLAG_SET not in rec and FLAG_CLEAR not in rec,
                    "%s: the reboot flag is left alone" % label)
        if k == len(spec["runs"]) and spec["written"]:
            c.check(END_BANNER.encode() in g["stdout"], "%s: the run reaches The End" % label)
        c.check(len(g["fb"]) >= PANEL_W * PANEL_H * 2 and len(set(g["fb"])) > 1,
                "%s: the framebuffer holds a picture" % label)

    # The SD image, judged on the host.
    verify = subprocess.run([args.updpkg, "verify", package, sd], capture_output=True, text=True)
    if spec["written"]:
        c.check(verify.returncode == 0, "%s: updpkg verify finds every module on the image" % name)
        if verify.returncode != 0:
            print(verify.stdout + verify.stderr)
    else:
        c.check(verify.returncode == 1, "%s: updpkg verify finds the modules not written" % name)
        ranges = differing_blocks(initial, sd, skip=[(0, 512)])
        c.check(not ranges, "%s: nothing but the partition table changed on the image" % name)
    check_layout(c, sd, name)
    if spec["formatted"]:
        check_fat(c, sd, work, name)
        c.check(MKDOSFS in boots[0].get("record", []), "%s: partition 1 was formatted" % name)

    # The same update on the simulated device.
    sim_outs = sim.run(simroot, spec["mode"], len(spec["runs"]))
    for k, g in enumerate(boots, 1):
        label = "%s run %d" % (name, k)
        if not g["ok"]:
            continue
        s = sim_outs[k - 1]
        if not c.check(s["stdout"] is not None, "%s: the simulated device made run %d" % (label, k)):
            continue
        c.check((s["end"], s["status"]) == (g["end"], g["status"]),
                "%s: the simulated device ends the same way (%s, status %s)" %
                (label, s["end"], s["status"]))
        compare_transcripts(c, g["stdout"], s["stdout"], label)
    vm_cmds = [l for g in boots if g["ok"] for l in g["record"]]
    sim_cmds = sim.commands(simroot)
    c.check(vm_cmds == sim_cmds, "%s: the same shell command lines in the same order" % name)
    if vm_cmds != sim_cmds:
        print("      vm : %r\n      sim: %r" % (vm_cmds, sim_cmds))
    simfb = os.path.join(simroot, "dev", "fb0")
    if boots and boots[-1]["ok"] and os.path.exists(simfb):
        sim_fb = open(simfb, "rb").read()
        write_png(sim_fb[:PANEL_W * PANEL_H * 2], os.path.join(work, "sim-fb0.png"))
        c.check(boots[-1]["fb"][:len(sim_fb)] == sim_fb,
                "%s: the framebuffer memory is the same on both" % name)
    skip = [(LAYOUT[0][0] * 512, LAYOUT[0][1] * 512)] if spec["formatted"] else []
    ranges = differing_blocks(sd, os.path.join(simroot, "dev", "mmcblk0"), skip)
    c.check(not ranges, "%s: the final images are the same on both%s" %
            (name, " outside partition 1" if skip else ""))
    if ranges:
        print("      first differing bytes at %s" % ", ".join(str(r) for r in ranges[:8]))
    return c


def smoke(args):
    """One boot in normal mode with no package, the card asking for a format:
    banner, partition step and format, then the failure ending's restart."""
    c = Checks()
    work = args.work
    card = os.path.join(work, "card")
    os.makedirs(card)
    open(os.path.join(card, "velmora-update-flag-format"), "wb").close()
    sd = os.path.join(work, "sd.img")
    with open(sd, "wb") as f:
        f.truncate(SECTORS * 512)
    g = Guest(args).boot(os.path.join(work, "vm-run-1"), sd, "0", PACKAGE, card)
    if not c.check(g["ok"], "smoke: the guest ran the updater to its end"):
        return c
    out = g["stdout"].decode("utf-8", "replace")
    c.check(out.startswith("\n\n----------\n/usr/bin/updater:\n"), "smoke: the banner comes first")
    c.check("factoryMode : 0\nupdateFile : %s\n" % PACKAGE in out, "smoke: both arguments are read")
    c.check("block :\t\t\t%d\n" % SECTORS in out, "smoke: the card's size is read from sysfs")
    c.check("mbr -f /dev/mmcblk0 -s %d -wset mbr dpt1\n" % SECTORS in out,
            "smoke: the partition step runs")
    c.check(MKDOSFS + " success!" in out, "smoke: partition 1 is formatted on the card's request")
    c.check(g["status"] == 1 and g["end"] == "restart",
            "smoke: a missing package ends in failure and a real restart")
    c.check(MKDOSFS in g["record"] and g["record"][-1] == "reboot",
            "smoke: the shell record holds the format and, last, \"reboot\"")
    check_layout(c, sd, "smoke")
    check_fat(c, sd, work, "smoke")
    fb = g["fb"]
    c.check(len(fb) >= PANEL_W * PANEL_H * 2 and len(set(fb)) > 1,
            "smoke: the framebuffer holds the banner")
    return c


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--source", required=True, help="the source tree (for vm/)")
    p.add_argument("--work", required=True, help="folder for everything the test leaves")
    p.add_argument("--updater", required=True, help="the static armhf updater")
    p.add_argument("--dtb", required=True, help="the guest device tree (vm/build-dtb.sh)")
    p.add_argument("--devsim", help="the devsim tool (scenarios)")
    p.add_argument("--updpkg", help="the updpkg tool (scenarios)")
    p.add_argument("--boot-timeout", type=int, default=150, help="seconds for one boot")
    p.add_argument("what", choices=["smoke"] + sorted(SCENARIOS))
    args = p.parse_args()
    if args.what != "smoke" and not (args.devsim and args.updpkg):
        p.error("a scenario needs --devsim and --updpkg")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    c = smoke(args) if args.what == "smoke" else scenario(args.what, args)
    if c.failed:
        print("%d check(s) failed in %s (results in %s)" % (len(c.failed), args.what, args.work))
        return 1
    print("all checks passed in %s (results in %s)" % (args.what, args.work))
    return 0


if __name__ == "__main__":
    sys.exit(main())
