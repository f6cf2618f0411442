#!/usr/bin/env python3
"""The real-kernel guest, for every script of the tier: one boot, its
results, and the fixtures a boot needs.

    sys.path.insert(0, "<source>/vm"); import vmguest

One boot (the static armhf updater on the cached kernel in qemu-system-arm
-M vexpress-a9, a disk image as its built-in memory /dev/mmcblk0):

    g = vmguest.Guest(initrd, dtb, sd, out, timeout=180)
    g.start()              qemu runs; g.pid, g.console_lines() while it does
    g.kill()               SIGKILL to qemu: the guest's page cache is lost, as
                           in a power cut; collect() then says so
    g.wait(seconds)        True when qemu ended (None: until it ends or the
                           boot's timeout, which kills it)
    r = g.collect()        a Result (below); call once qemu has ended
    r = g.run()            start, wait, collect

  Guest(..., memory="256M"       the guest's memory
            mmc="sd"             the form of the built-in memory (MMC_FORMS):
                                 "sd", the emulated SD card; "virtio", a
                                 virtio disk under the device's names, which
                                 reports a host's I/O error to the guest
            sd_options={}        more -drive options for the built-in
                                 memory's drive, in either form (qemu's
                                 syntax, in order): "file" replaces the image
                                 as qemu opens it (e.g. "blkdebug:RULES:SD"),
                                 throttling.bps-write=N and the like go beside
            drives=[]            more disks, each a dict of -drive options
                                 with "id" (also the serial the guest finds
                                 it by in /sys/block/vd*/serial): virtio block
                                 devices, as the output disk is
            qemu=[], kernel=[]   more qemu arguments, kernel command line words
            monitor=False)       a monitor socket: g.monitor(["info registers"])

  VM_QEMU_EXTRA and VM_KERNEL_EXTRA in the environment reach every boot
  (for trying a setting in vm/soak.py, not for the tests).

  Result: ok (the guest ran the updater to its end and saved its results),
  why (when not), killed, out (the folder), stdout, stderr (bytes), status
  (int), end ("restart" or "poweroff"), record (command lines), commands
  ("<exit status>\\t<line>"), fb (the framebuffer after the run), times
  (boot, updater-start, updater-end, wall), note (when the console's copy of
  standard output differs from the saved one), and the folder's files:
    console.log  the whole serial console     update-wf   the waveform tool's calls
    stdout, stderr, status, record, commands  card-files  the card at the end
    fb0.raw, fb-N.raw (at the N-th command line)   end, dmesg, times

The device map (where every region, record, partition and path is; the
tier states none of them itself):
    m = device_map(updpkg, image)  "map" of updpkg info --json IMAGE, read as
                                   DeviceMap: m.module(tag) (slot, module, at,
                                   bytes, chunk, target), m.disk_regions(),
                                   m.version_block, m.layout_partition(n) (the
                                   layout the partition step writes; the table
                                   an image holds: device_map.table_partition),
                                   m.paths, m.card_file(key), m.package

Fixtures:
    initramfs(out, updater, mode, package, ...)   the guest for one run
                                   (vm/build-initramfs.sh)
    blank_sd(path)                 a sparse card of SECTORS sectors
    card_drive(path)               the update card as a disk of its own (for
                                   initramfs(card_disk=True))
    sparse_copy(src, dst)          an image copied, holes kept
    format_card(folder, m)         a card that asks for partition 1's format
    payload(tag, size)             a module's bytes, differing from tag to tag
    older_device(work, devsim, card)   the 1 GiB device with older firmware
    package(updpkg, out, records, options)   updpkg create
    write_png(raw, path)           r5g6b5 framebuffer memory as a PNG
    run(cmd)                       a command that must succeed

By hand:  vmguest.py boot --initrd I --dtb D --sd SD --out DIR [--timeout S] [--mmc virtio]
(vm/run-guest.sh): exits 0 when the guest ran the updater to its end.
"""

import argparse
import os
import random
import re
import shlex
import signal
import socket
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import device_map as maps  # noqa: E402  the one reader of the tools' device map
# The cards of this tier: 1 GiB (the emulated SD controller wants a power of
# two): its bytes, and the sector count the updater reads from sysfs.
CARD_BYTES = 1 << 30
SECTORS = 2097152
MIB = 1024 * 1024
PANEL_W, PANEL_H = 600, 800
PROJECT = "Velmora-6"
# The forms of the built-in memory below the guest's /dev/mmcblk0. "sd": the
# board's emulated SD card, which hides a host's I/O error (a read gets stale
# bytes, a write is acknowledged). "virtio": a virtio disk, serial "mmc",
# that reports it (rerror, werror), under the device's names (vm/guest/init).
MMC_FORMS = ("sd", "virtio")
# What the guest saves on the output disk and the host keeps.
SAVED = ("stdout", "stderr", "status", "record", "commands", "update-wf", "card-files",
         "fb0.raw", "end", "dmesg")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def cache():
    return os.environ.get("UPDATER_VM_CACHE") or os.path.join(HERE, "cache")


def kernel():
    """The cached kernel's settings (vm/fetch.sh): VMLINUZ, MODULES, ..."""
    path = os.path.join(cache(), "kernel.env")
    if not os.path.exists(path):
        raise SystemExit("vmguest: no kernel in %s; run vm/fetch.sh first" % cache())
    settings = {}
    with open(path) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            if name:
                settings[name] = value
    return settings


def lines_of(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace").splitlines()


def drive_option(options):
    """A -drive argument from (name, value) pairs, commas in values doubled."""
    return ",".join("%s=%s" % (k, str(v).replace(",", ",,")) for k, v in options)


class Result:
    def __init__(self, out, ok, why="", killed=False):
        self.out, self.ok, self.why, self.killed = out, ok, why, killed
        self.stdout = self.stderr = self.fb = b""
        self.status = None
        self.end = None
        self.record, self.commands, self.times = [], [], {}
        self.note = ""

    def path(self, name):
        return os.path.join(self.out, name)


class Guest:
    """One boot of the guest on an SD image."""

    def __init__(self, initrd, dtb, sd, out, timeout=180, memory="256M", sd_options=None,
                 drives=(), qemu=(), kernel=(), monitor=False, mmc="sd"):
        if mmc not in MMC_FORMS:
            raise SystemExit("vmguest: the built-in memory is one of %s, not %s" %
                             (" ".join(MMC_FORMS), mmc))
        self.initrd, self.dtb, self.sd, self.out = initrd, dtb, sd, out
        self.mmc = mmc
        self.timeout, self.memory = timeout, memory
        self.sd_options = dict(sd_options or {})
        self.drives = [dict(d) for d in drives]
        self.qemu, self.kernel_words = list(qemu), list(kernel)
        self.monitor_path = os.path.join(out, "monitor.sock") if monitor else None
        self.process = None
        self.started = self.finished = None
        self.killed = False
        self.timed_out = False

    @property
    def pid(self):
        return self.process.pid if self.process else None

    @property
    def console_raw(self):
        return os.path.join(self.out, "console.raw")

    def command(self):
        k = kernel()
        sectors = os.path.getsize(self.sd) // maps.facts()["sectorBytes"]
        if sectors == 0 or sectors & (sectors - 1):
            raise SystemExit("vmguest: %s is not a power-of-two size" % self.sd)
        # A periodic tick (nohz=off highres=off). In one-shot mode the kernel
        # arms the private timer anew before each idle WFI, and now and then
        # qemu never fires that deadline: the guest waited with the timer
        # armed and qemu used no CPU until anything else woke qemu (a monitor
        # command did). vm/soak.py counted 8 such stalls in 717 boots under
        # load, none in 500 with the tick: a periodic timer re-arms itself
        # inside qemu's own timer callback.
        append = ["console=ttyAMA0", "panic=-1", "quiet", "nohz=off", "highres=off"]
        append += self.kernel_words + shlex.split(os.environ.get("VM_KERNEL_EXTRA", ""))
        sd = dict(file=self.sd, format="raw")
        sd.update(self.sd_options)
        drives = [dict(id="vmout", file=self.output_disk, format="raw")] + self.drives
        if self.mmc == "virtio":
            drives.append(dict(sd, id="mmc", rerror="report", werror="report"))
        else:
            sd["if"] = "sd"
        # TCG only: there is no acceleration for an ARM guest on this host.
        # One vCPU is the fastest; -no-reboot turns the guest's restart into
        # qemu's exit.
        cmd = ["qemu-system-arm", "-M", "vexpress-a9", "-accel", "tcg", "-smp", "1",
               "-m", self.memory, "-kernel", k["VMLINUZ"], "-dtb", self.dtb,
               "-initrd", self.initrd, "-append", " ".join(append)]
        if self.mmc == "sd":
            cmd += ["-drive", drive_option(sd.items())]
        for d in drives:
            d = dict(d)
            name = d.pop("id")
            cmd += ["-drive", drive_option([("if", "none"), ("id", name)] + list(d.items())),
                    "-device", "virtio-blk-device,drive=%s,serial=%s" % (name, name)]
        cmd += ["-audiodev", "none,id=snd0", "-global", "pl041.audiodev=snd0", "-nic", "none",
                "-display", "none", "-serial", "stdio", "-no-reboot"]
        cmd += ["-monitor", "unix:%s,server,nowait" % self.monitor_path] if self.monitor_path \
            else ["-monitor", "none"]
        return cmd + self.qemu + shlex.split(os.environ.get("VM_QEMU_EXTRA", ""))

    @property
    def output_disk(self):
        return os.path.join(self.out, "output.disk")

    def start(self):
        run(["rm", "-rf", self.out])
        os.makedirs(self.out)
        with open(self.output_disk, "wb") as f:
            f.truncate(64 * MIB)
        cmd = self.command()
        with open(self.console_raw, "wb") as console, \
                open(os.path.join(self.out, "qemu.err"), "wb") as err:
            self.started = time.time()
            self.process = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=console,
                                            stderr=err)
        return self

    def console_lines(self):
        """The console so far, in lines; the last may be partial."""
        try:
            with open(self.console_raw, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return []
        return text.replace("\r", "").split("\n")

    def kill(self):
        """The power cut: qemu ends at once, with what the guest held in
        memory."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.killed = True

    def wait(self, seconds=None):
        left = self.timeout - (time.time() - self.started)
        try:
            self.process.wait(timeout=max(0, left if seconds is None else min(seconds, left)))
        except subprocess.TimeoutExpired:
            if seconds is not None and seconds < left:
                return False
            self.timed_out = True
            self.process.kill()
            self.process.wait()
        if self.finished is None:
            self.finished = time.time()
        return True

    def monitor(self, commands):
        """qemu's monitor: each command's answer (needs monitor=True)."""
        out = []
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(5)
            s.connect(self.monitor_path)
            s.recv(4096)
            for cmd in commands:
                s.sendall((cmd + "\n").encode())
                time.sleep(0.3)
                out.append("(qemu) " + cmd + "\n" + s.recv(65536).decode("utf-8", "replace"))
            s.close()
        except OSError as e:
            out.append("monitor: %s" % e)
        return "\n".join(out)

    def run(self):
        self.start()
        self.wait()
        return self.collect()

    def collect(self):
        out = self.out
        raw = self.console_raw
        if os.path.exists(raw):
            with open(raw, "rb") as f, open(os.path.join(out, "console.log"), "wb") as log:
                log.write(f.read().replace(b"\r", b""))
            os.remove(raw)
        console = lines_of(os.path.join(out, "console.log"))
        if self.killed:
            return Result(out, False, "killed", killed=True)
        if self.timed_out:
            return Result(out, False, "the guest did not end within %d s; its console ends:\n%s"
                          % (self.timeout, "\n".join(console[-20:])))
        if self.process.returncode != 0:
            with open(os.path.join(out, "qemu.err"), "rb") as f:
                err = f.read().decode("utf-8", "replace")
            return Result(out, False, "qemu failed with status %d: %s" %
                          (self.process.returncode, err))
        guest = os.path.join(out, "guest")
        os.makedirs(guest)
        if subprocess.run(["tar", "-xf", self.output_disk, "-C", guest],
                          stderr=subprocess.DEVNULL).returncode != 0:
            return Result(out, False, "the guest saved no results (see %s/console.log)" % out)
        os.remove(self.output_disk)
        for name in os.listdir(guest):
            if name in SAVED or re.match(r"fb-\d+\.raw$", name):
                os.rename(os.path.join(guest, name), os.path.join(out, name))
        run(["rm", "-rf", guest])
        r = Result(out, True)
        if not os.path.exists(r.path("status")):
            return Result(out, False, "the updater did not return (see %s/console.log)" % out)
        with open(r.path("status")) as f:
            r.status = int(f.read().strip())
        with open(r.path("end")) as f:
            r.end = f.read().strip()
        exits = [l[len("@@VM exit "):] for l in console if l.startswith("@@VM exit ")]
        if not exits or exits[-1] != str(r.status):
            return Result(out, False, "exit status on the console (%s) differs from the saved "
                          "one (%d)" % (exits[-1] if exits else "none", r.status))
        # A restart is the updater's own "reboot": the kernel must have
        # restarted, not powered off.
        said = "\n".join(console)
        if r.end == "restart" and "reboot: Restarting system" not in said:
            return Result(out, False, "recorded reboot, but the kernel did not restart")
        if r.end == "poweroff" and "reboot: Power down" not in said:
            return Result(out, False, "the kernel did not power down")
        with open(r.path("stdout"), "rb") as f:
            r.stdout = f.read()
        if os.path.exists(r.path("stderr")):
            with open(r.path("stderr"), "rb") as f:
                r.stderr = f.read()
        r.record = lines_of(r.path("record"))
        r.commands = lines_of(r.path("commands"))
        if os.path.exists(r.path("fb0.raw")):
            with open(r.path("fb0.raw"), "rb") as f:
                r.fb = f.read()
        # The console's copy of standard output is for people; the saved one
        # is exact. They differ only when the kernel wrote to the console
        # meanwhile.
        if "@@VM stdout-begin" in console and "@@VM stdout-end" in console:
            copy = console[console.index("@@VM stdout-begin") + 1:console.index("@@VM stdout-end")]
            if "\n".join(copy) + "\n" != r.stdout.decode("utf-8", "replace") + "\n":
                r.note = "the console's copy of the updater's output differs from the saved one"

        def uptime(what):
            got = [l.split()[2] for l in console if l.startswith("@@VM %s " % what)]
            return got[-1] if got else ""
        r.times = {"boot": uptime("boot"), "updater-start": uptime("updater-start"),
                   "updater-end": uptime("updater-end"),
                   "wall": "%.1f" % (self.finished - self.started)}
        with open(r.path("times"), "w") as f:
            f.write("".join("%s %s\n" % kv for kv in r.times.items()))
        return r


# ---- the device map ----------------------------------------------------------

class DeviceMap:
    """The "map" of a device's description (tests/device_map.py), with the
    places this tier asks of it."""

    def __init__(self, raw):
        self.raw = raw
        self.sector_bytes = raw["sectorBytes"]
        self.sectors = raw["sectors"]
        self.modules = raw["modules"]
        self.records = raw["records"]
        self.version_block = raw["records"]["versionBlock"]
        self.layout = raw["layout"]
        self.mbr = raw["mbr"]
        self.paths = raw["paths"]
        # The package the tier's cards hold, where the device looks first.
        self.package = self.paths["card"] + "/update.pkg"

    def module(self, tag):
        return maps.module(self.raw, tag)

    def disk_regions(self):
        """The modules written to the whole disk: (name, at, bytes)."""
        return [(m["module"], m["at"], m["bytes"]) for m in self.modules
                if m["target"] == self.paths["disk"]]

    def layout_partition(self, number):
        """Partition NUMBER as the partition step lays it out: (first sector,
        sectors, type)."""
        for p in self.layout:
            if p["number"] == number:
                return p["start"], p["sectors"], p["type"]
        raise KeyError("the device map's layout has no partition %d" % number)

    def card_file(self, key):
        """paths[key] as a name on the card (the card's folder left out)."""
        path, card = self.paths[key], self.paths["card"] + "/"
        if not path.startswith(card):
            raise KeyError("%s (%s) is not on the card %s" % (key, path, card))
        return path[len(card):]

    def version_at(self, tag):
        """The byte of the disk holding module tag's version."""
        entry = self.raw["versionEntry"]
        return self.version_block["at"] + entry["bytes"] * self.module(tag)["slot"] + \
            entry["versionAt"]


def device_info(updpkg, image):
    """updpkg info --json IMAGE: the description of a device image."""
    return maps.describe(updpkg, image)


def device_map(updpkg, image):
    """The device map of an image (it depends only on the disk's size)."""
    return DeviceMap(device_info(updpkg, image)["map"])


# ---- fixtures ----------------------------------------------------------------

def initramfs(out, updater, mode, package, card=None, env=None, heartbeat=False,
              hold_open=False, echo_stdout=False, add=(), start_update=None, card_disk=False):
    """The guest's initramfs for one run: the updater (or any static armhf
    program) run as MODE PACKAGE, the card's files, the environment; add:
    (file, path in the guest) pairs; start_update: the device's start script,
    run as init runs it in place of the updater's own run; card_disk: the
    card on the disk CARD_DRIVE, made from card's files on its first boot."""
    cmd = [os.path.join(HERE, "build-initramfs.sh"), "--updater", updater, "--mode", mode,
           "--package", package]
    if card:
        cmd += ["--card", card]
    for k, v in (env or {}).items():
        cmd += ["--env", "%s=%s" % (k, v)]
    for flag, on in (("--heartbeat", heartbeat), ("--hold-open", hold_open),
                     ("--echo-stdout", echo_stdout)):
        if on:
            cmd.append(flag)
    for f, path in add:
        cmd += ["--add", "%s=%s" % (f, path)]
    if start_update:
        cmd += ["--start-update", start_update]
    if card_disk:
        cmd.append("--card-disk")
    run(cmd + [out])
    return out


def card_drive(path, size=64 * MIB):
    """The card as a disk of its own (Guest(drives=[...])), blank until the
    guest's first boot formats it; it keeps what runs leave across boots."""
    if not os.path.exists(path):
        blank_sd(path, size)
    return dict(id="card", file=path, format="raw")


def blank_sd(path, size=CARD_BYTES):
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def sparse_copy(src, dst):
    run(["cp", "--sparse=always", src, dst])
    return dst


def format_card(folder, dmap):
    """A card whose flag asks for partition 1's format, and nothing else."""
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, dmap.card_file("formatFlag")), "wb").close()
    return folder


def payload(tag, size):
    """Bytes that differ from module to module and from the older firmware."""
    return random.Random(tag).randbytes(size)


def older_device(work, devsim, card, serial="VX6-0002"):
    """A 1 GiB device of PROJECT with every module at version 1 and card in
    it; returns its disk image."""
    device = os.path.join(work, "device")
    run([devsim, "create", device, "--size", "1G", "--project", PROJECT, "--serial", serial] +
        [a for m in maps.facts()["modules"] for a in ("--version", "%s=1" % m["tag"])] +
        ["--card", card],
        stdout=subprocess.DEVNULL)
    return os.path.join(device, "dev", "mmcblk0")


def package(updpkg, out, records, options=()):
    """updpkg create OUT [options] records ("tag=file:version")."""
    run([updpkg, "create", out] + list(options) + list(records), stdout=subprocess.DEVNULL)
    return out


def write_png(raw, path, width=PANEL_W, height=PANEL_H):
    """r5g6b5 little-endian pixels to an RGB PNG."""
    raw = raw[:width * height * 2]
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


def script_arguments(description, updater=True, devsim=True, updpkg=True, work_help=None,
                     source=False, boot_timeout=None):
    """The parser of a guest script, with the arguments every one takes
    alike: the programs it is given, its work folder and, when asked, the
    source tree and a boot's timeout (with this default, in seconds)."""
    p = argparse.ArgumentParser(description=description,
                                formatter_class=argparse.RawTextHelpFormatter)
    if source:
        p.add_argument("--source", default=os.path.dirname(HERE),
                       help="the source tree (default: this one)")
    if updater:
        p.add_argument("--updater", required=True, help="the static armhf updater")
    p.add_argument("--dtb", required=True, help="the guest device tree (vm/build-dtb.sh)")
    if devsim:
        p.add_argument("--devsim", required=True, help="the devsim tool (the simulated device)")
    if updpkg:
        p.add_argument("--updpkg", required=True, help="the updpkg tool (the device map, packages)")
    p.add_argument("--work", required=True, help=work_help)
    if boot_timeout:
        p.add_argument("--boot-timeout", type=int, default=boot_timeout,
                       help="seconds for one boot")
    return p


def main():
    p = argparse.ArgumentParser(description="One boot of the guest on an SD image.")
    p.add_argument("what", choices=["boot"])
    p.add_argument("--initrd", required=True)
    p.add_argument("--dtb", required=True)
    p.add_argument("--sd", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--timeout", type=int, default=180)
    p.add_argument("--mmc", choices=MMC_FORMS, default="sd", help="the built-in memory's form")
    args = p.parse_args()
    r = Guest(args.initrd, args.dtb, args.sd, args.out, args.timeout, mmc=args.mmc).run()
    if not r.ok:
        print("run-guest: %s" % r.why, file=sys.stderr)
        return 1
    if r.note:
        print("run-guest: note: %s" % r.note, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
