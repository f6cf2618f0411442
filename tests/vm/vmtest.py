#!/usr/bin/env python3
"""Runs the ARM updater on a real kernel in qemu and judges the run.

    vmtest.py [options] smoke
    vmtest.py [options] --scenario FILE.scn
    vmtest.py [options] --scenario FILE.scn start-update

smoke boots the guest once on a blank 1 GiB card with no package: the banner,
the partition step with its format, the framebuffer, the shell record and
the real restart must all be there.

--scenario replays a scenario (tests/scenarios/*.scn, read by
tests/scenarios/scenario.py) whose tiers name vm: the same device made by devsim, the same package made by updpkg from the
same payloads, the same card, mode and environment; a scenario that names a
keyed build of the simulated updater runs that build's armhf twin
(scenario.VM_BUILDS, made by prepare.sh). The update runs on the
real kernel, one boot per run on the same SD image, and, from the same image
and package, on the simulated device. Then the SD image is judged on the host
(updpkg verify, versions, sfdisk --dump, fsck.fat on a formatted partition 1),
the scenario's own expectations are judged against what the real kernel's
runs left (Replay) by the simulated tier's judge, tests/scenarios/judge.py
(those it cannot check are named in the report), and the two platforms are
compared: standard output byte for byte, the shell command lines, the
waveform tool's calls, the framebuffer memory and the final image. For
`expect plain_twin` the same runs boot again from the package made plain,
on a second copy of the starting image.

A scenario with a fault-vm line fails a drive below the guest (vm/blkfaults.py,
the card then a FAT disk of its own): its runs are judged by its
expectations alone, the image is read for versions recorded for data not on
it, and `expect heals` boots with healthy drives until "The End" and compares
the image with the simulated device's run without the fault. It leaves its
figures in FIGURES (fault-vm.txt) in the work folder.

start-update runs the device's start script (device/start-update) as init
runs it, with scenario FILE's device and card, the card a disk of its own
that outlives the restarts: one boot per run through the device's own
reboot, a third start after "The End" that must leave the device alone
(the package has run to its end), then a boot that only reads the card.
The card must hold the log named by the device's serial with every run
whole, each as the real kernel's run printed it and as the scenario expects
it, the third start's note, and the record of the package that ran to its
end; every run but the last must have ended in a real restart.

Everything a run leaves is kept in the work folder: per boot the console log,
stdout, command record and pictures of the panel, and the simulated device.
"""

import copy
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios"))
import scenario as scn  # noqa: E402  the one reader of the scenario language
import devices  # noqa: E402  the scenario's device and its runs with devsim
import judge  # noqa: E402  the one judge of the expectations
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "vm"))
import vmguest  # noqa: E402  the one boot of the guest
import blkfaults  # noqa: E402  faults below the guest

PANEL_W, PANEL_H = vmguest.PANEL_W, vmguest.PANEL_H
SECTORS = vmguest.SECTORS
PACKAGE = devices.PACKAGE
MKDOSFS = "/sbin/mkdosfs -F 32 /dev/mmcblk0p1"
MIB = vmguest.MIB
Checks = judge.Checks


run = vmguest.run
lines_of = vmguest.lines_of


def as_logged(line):
    """A line with a private folder named by its template (judge.py)."""
    return judge.as_logged(line.encode()).decode()


def waveform_calls(path):
    """The waveform tool's calls logged at path, a private folder by its template."""
    return [as_logged(l) for l in lines_of(path)]
write_png = vmguest.write_png


def boot(args, initrd, out, sd, **guest):
    """One boot of the guest; its results, with the panel as pictures.
    guest: more of vmguest.Guest's options (the drives)."""
    r = vmguest.Guest(initrd, args.dtb, sd, out, timeout=args.boot_timeout, **guest).run()
    if not r.ok:
        print("      boot %s: %s" % (os.path.basename(out), r.why), flush=True)
        return r
    times = r.times
    print("      boot %s: init at %s s, updater %s-%s s, %s s in all" %
          (os.path.basename(out), times.get("boot"), times.get("updater-start"),
           times.get("updater-end"), times.get("wall")), flush=True)
    if r.note:
        print("      note: " + r.note, flush=True)
    if r.fb:
        write_png(r.fb, os.path.join(out, "fb0.png"))
    # The panel as each command line was issued: kept as pictures only.
    for name in os.listdir(out):
        m = re.match(r"fb-(\d+)\.raw$", name)
        if m:
            raw = os.path.join(out, name)
            with open(raw, "rb") as f:
                write_png(f.read(), os.path.join(out, "fb-%02d.png" % int(m.group(1))))
            os.remove(raw)
    return r


# ---- host checks of an SD image --------------------------------------------

def partition_table(image):
    dump = subprocess.run(["sfdisk", "--dump", image], capture_output=True, text=True)
    parts = []
    for line in dump.stdout.splitlines():
        m = re.match(r"\S+ : start=\s*(\d+), size=\s*(\d+), type=(\w+)", line)
        if m:
            parts.append((int(m.group(1)), int(m.group(2)), m.group(3)))
    return dump.stdout, parts


def check_layout(c, image, label, dmap):
    """The table the partition step writes for this disk, as the device map
    gives it."""
    text, parts = partition_table(image)
    want = [(p["start"], p["sectors"], "%x" % p["type"]) for p in dmap.layout]
    c.check(parts == want, "%s: sfdisk --dump shows the fixed four-partition layout" % label)
    if parts != want:
        print(text)


def check_fat(c, image, work, label, updpkg):
    judge.sound_fat(c, image, vmguest.device_info(updpkg, image), work,
                    "%s: fsck.fat -n finds partition 1 a sound FAT file system" % label)


# ---- the two platforms side by side ----------------------------------------

class Sim:
    """The simulated device's own records."""

    @staticmethod
    def commands(root):
        # "<exit status>\t<command line>": the exit status is the platform's own.
        return [as_logged(l.split("\t", 1)[1])
                for l in lines_of(os.path.join(root, "log", "commands")) if "\t" in l]


def flag_echoes(record, flag_file):
    return [l.split()[1] for l in record if re.match(r"^echo \S+ > %s$" % re.escape(flag_file), l)]


def card_listing(card):
    names = ["."]
    for top, dirs, files in os.walk(card):
        for n in dirs + files:
            names.append("./" + os.path.relpath(os.path.join(top, n), card))
    return sorted(names)


class Replay:
    """A scenario replayed on the real kernel: what its boots left, as the
    judge asks it (judge.py)."""

    cannot = {"sleeps": "waits are slept for real here, not logged",
              "eink": "the guest has no e-ink driver; its requests fail",
              "waveform_got": "the guest's waveform tool records the paths it was given, not "
                              "their bytes"}
    in_part = {"commands": ("the command lines only: the guest lacks the LED and reboot-flag "
                            "files, so its echo writes end in another exit status",
                            lambda text: b"".join(l.split(b"\t", 1)[-1] + b"\n"
                                                  for l in text.splitlines()))}

    def __init__(self, s, args, work):
        self.s, self.args, self.work = s, args, work
        self.boots = []
        self.healed = []  # the boots without the fault
        self.image = None  # the SD image
        self.initial = None  # a copy of it before the first run
        self.package = None
        self.map = None
        self.flag_before = None
        self.image_before = None
        self.drives = {}  # Guest's drive options for a boot with the fault
        self.healthy = {}  # ... and with healthy drives
        self.initrd = None
        self.reference = None  # the simulated device's uninterrupted image
        self.records = None  # the package's records (updpkg list --json)

    @property
    def record(self):
        return [as_logged(l) for g in self.boots for l in g.record]

    @property
    def runs(self):
        return [scn.Run(k, g.ending, g.status, g.stdout) for k, g in enumerate(self.boots, 1)]

    def log(self, kind):
        if kind == "commands":
            lines = self.record
        elif kind == "echo":
            lines = ["%s %s" % (m.group(2), m.group(1)) for m in
                     (re.match(r"^echo (\S+) > (\S+)$", l) for l in self.record) if m]
        else:
            lines = [l for g in self.boots for l in waveform_calls(g.path("update-wf"))]
        return "".join(l + "\n" for l in lines).encode()

    def flag(self):
        written = flag_echoes(self.record, self.map.paths["rebootFlag"])
        return written[-1] if written else self.flag_before

    def panel(self):
        return self.boots[-1].fb if self.boots and self.boots[-1].fb else None

    def card_names(self):
        listing = lines_of(self.boots[-1].path("card-files")) if self.boots else []
        return {l[2:] for l in listing if l.startswith("./")}

    def formatted(self):
        return any(MKDOSFS in g.record for g in self.boots + self.healed)

    def run_healthy(self, k):
        """A boot with a healthy MMC and card."""
        g = boot(self.args, self.initrd, os.path.join(self.work, "healthy-run-%d" % k), self.image,
                 **self.healthy)
        if not g.ok:
            return None, "the guest did not run the updater to its end: " + g.why
        self.healed.append(g)
        return scn.Run(len(self.boots) + k, "restarted" if g.end == "restart" else "ended",
                       g.status, g.stdout), None

    def uninterrupted(self):
        return self.reference, None

    def plain_twin(self):
        """The same runs on the real kernel from the package made plain, on a
        second copy of the starting image."""
        if self.s.fault_vm:
            return None, None, "a plain twin is made on healthy drives only"
        twin = copy.copy(self.s)
        twin.compress = None
        folder = os.path.join(self.work, "plain-twin")
        card = devices.make_device(twin, folder, os.path.join(folder, "sim"), self.args.updpkg,
                                   self.args.devsim)
        sd = vmguest.sparse_copy(self.initial, os.path.join(folder, "sd.img"))
        initrd = vmguest.initramfs(os.path.join(folder, "guest.cpio.gz"),
                                   guest_updater(twin, self.args), twin.mode, PACKAGE, card,
                                   dict(twin.env))
        runs = []
        for k in range(1, twin.runs + 1):
            g = boot(self.args, initrd, judge.numbered(os.path.join(folder, "vm-run"), k,
                                                       twin.runs), sd, mmc=twin.builtin_memory)
            if not g.ok:
                return None, None, "run %d: the guest did not run the updater to its end: %s" % (
                    k, g.why)
            runs.append(scn.Run(k, "restarted" if g.end == "restart" else "ended", g.status,
                                g.stdout))
            if g.end != "restart":
                break
        return runs, sd, None

    def false_versions(self, verify):
        """The package's modules whose version the version block records as
        the package's while the image does not hold their payload."""
        info = vmguest.device_info(self.args.updpkg, self.image)
        recorded = {v["module"]: v["version"] for v in info["versionBlock"]["entries"]}
        return [r["module"] for r in self.records
                if recorded.get(r["module"]) == r["version"] and
                re.search(r"^%s +ok" % r["module"], verify.stdout, re.M) is None]


# Set-up that only the simulated device can make.
SIM_SETUP = {"faults": "fault", "power_returns": "power_returns"}


def guest_updater(s, args):
    """The armhf updater for scenario s: the guest's own, or the twin of the
    simulated build it names, built beside it (tests/vm/prepare.sh)."""
    if not s.updater:
        return args.updater
    return os.path.join(os.path.dirname(args.updater), scn.VM_BUILDS[s.updater])


def scenario(s, args):
    """Replays scenario s (read before any boot) on the real kernel, then on
    the simulated device from the same image and package."""
    c = Checks()
    unsupported = [d for attr, d in SIM_SETUP.items() if getattr(s, attr)]
    if unsupported:
        c.check(False, "%s: %s belong to the simulated device alone" %
                (s.name, " and ".join(unsupported)))
        return c
    work = args.work
    simroot = os.path.join(work, "sim")
    card = devices.make_device(s, work, simroot, args.updpkg, args.devsim)
    package = os.path.join(card, "update.pkg")
    card_before = card_listing(card)
    sd = os.path.join(work, "sd.img")
    vmguest.sparse_copy(os.path.join(simroot, "dev", "mmcblk0"), sd)
    if os.path.getsize(sd) != vmguest.CARD_BYTES:
        c.check(False, "%s: the real-kernel tier runs on 1 GiB cards only" % s.name)
        return c
    initial = os.path.join(work, "initial.img")
    vmguest.sparse_copy(sd, initial)
    replay = Replay(s, args, work)
    replay.image, replay.package, replay.initial = sd, package, initial
    dmap = replay.map = vmguest.device_map(args.updpkg, sd)
    with open(os.path.join(simroot, dmap.paths["rebootFlag"].lstrip("/")), "rb") as f:
        replay.flag_before = f.read(1).decode()
    if s.expects("image_unchanged"):
        replay.image_before = judge.image_digest(sd)
    # Every boot of the scenario, faulted or healthy, on its form of the
    # built-in memory.
    replay.drives = dict(mmc=s.builtin_memory)
    replay.healthy = dict(mmc=s.builtin_memory)

    if s.fault_vm:
        # The card a FAT disk of its own, so that its reads can fail; the
        # fault's rules from the device map and where the package lies.
        card_image = os.path.join(work, "card.img")
        files = [(n, open(os.path.join(card, n), "rb").read()) for n in sorted(os.listdir(card))]
        at = blkfaults.fat_card(card_image, files)
        listing = json.loads(subprocess.run([args.updpkg, "list", "--json", package], check=True,
                                            capture_output=True, text=True).stdout)
        replay.records = listing["records"]
        target = blkfaults.Target(dmap, initial, dict(files)["update.pkg"], replay.records,
                                  at["update.pkg"])
        drive, text = blkfaults.rules_for(s.fault_vm, target)
        rules = os.path.join(work, "blkdebug.conf")
        with open(rules, "w") as f:
            f.write(text)
        for name, (sd_options, drives) in (("drives", blkfaults.drives(sd, card_image, drive,
                                                                       rules)),
                                           ("healthy", blkfaults.drives(sd, card_image))):
            getattr(replay, name).update(sd_options=sd_options, drives=drives)
        print("      fault-vm %s: %s" % (" ".join(s.fault_vm), rules), flush=True)
    initrd = replay.initrd = vmguest.initramfs(
        os.path.join(work, "guest.cpio.gz"), guest_updater(s, args), s.mode, PACKAGE,
        None if s.fault_vm else card, dict(s.env), card_disk=bool(s.fault_vm))

    # The real kernel: one boot per run, while the card stays in and the
    # run ended in a restart.
    for k in range(1, s.runs + 1):
        g = boot(args, initrd, judge.numbered(os.path.join(work, "vm-run"), k, s.runs), sd,
                 **replay.drives)
        if not c.check(g.ok, "%s run %d: the guest ran the updater to its end" % (s.name, k)):
            return c
        g.ending = "restarted" if g.end == "restart" else "ended"
        replay.boots.append(g)
        if g.end != "restart":
            break
    boots = replay.boots
    record = replay.record
    stdout_all = b"".join(g.stdout for g in boots)

    # The scenario's own expectations, on the real kernel's run.
    j = judge.Judge(s, replay, c, args.host_build, args.updpkg, work)
    if s.fault_vm:
        false = replay.false_versions(j.verify())
        c.check(not false, "%s: no version recorded for data not on the medium%s" %
                (s.name, ": " + ", ".join(false) if false else ""))
        # The simulated device's run without the fault: the image a healed
        # device must have.
        made, out, err = devices.run_until_the_end(s, simroot, args.devsim)
        with open(os.path.join(simroot, "devsim-run.txt"), "wb") as f:
            f.write(out + err)
        if not c.check(made is not None, "%s: the simulated device's run without the fault "
                       "ends with \"The End\"" % s.name):
            return c
        replay.reference = os.path.join(simroot, "dev", "mmcblk0")
    # heals runs the device on: the tier's own checks of what the runs left
    # come before it.
    not_here = j.judge([e for e in s.expectations if e.kind != "heals"])
    formatted = MKDOSFS in record
    if formatted and not s.expects("fat_partition1"):
        check_fat(c, sd, work, s.name, args.updpkg)
    if b"set mbr dpt4\n" in stdout_all:
        check_layout(c, sd, s.name, dmap)
    else:
        c.check(not judge.differing_blocks(initial, sd), "%s: the image is untouched" % s.name)
    c.check(all(lines_of(g.path("card-files")) == card_before for g in boots),
            "%s: no run left or removed a file on the card" % s.name)
    not_here += j.judge([e for e in s.expectations if e.kind == "heals"])
    if not_here:
        print("      not checked on the real kernel: " + "; ".join(not_here))
    if s.fault_vm:
        return fault_figures(s, c, j, false)

    # The same update on the simulated device, side by side.
    done = devices.run_device(s, simroot, args.devsim)
    with open(os.path.join(simroot, "devsim-run.txt"), "wb") as f:
        f.write(done.stdout + done.stderr)
    made = done.runs
    c.check([(m.ending, m.status) for m in made] == [(g.ending, g.status) for g in boots],
            "%s: the simulated device makes the same runs with the same endings" % s.name)
    for k in range(1, max(len(boots), len(made)) + 1):
        label = "%s run %d" % (s.name, k)
        if k > len(boots) or k > len(made) or made[k - 1].stdout is None:
            c.check(False, "%s: made on %s only" %
                    (label, "the real kernel" if k <= len(boots) else "the simulated device"))
            continue
        c.same(judge.as_logged(boots[k - 1].stdout), judge.as_logged(made[k - 1].stdout),
               "%s: standard output is the same on the real kernel and the simulated device" %
               label, "real kernel", "simulated device")
    sim_cmds = Sim.commands(simroot)
    c.check(record == sim_cmds, "%s: the same shell command lines in the same order" % s.name)
    if record != sim_cmds:
        print("      vm : %r\n      sim: %r" % (record, sim_cmds))
    vm_wf = [l for g in boots for l in waveform_calls(g.path("update-wf"))]
    sim_wf = waveform_calls(os.path.join(simroot, "log", "update-wf"))
    c.check(vm_wf == sim_wf, "%s: the same waveform tool calls" % s.name)
    simfb = os.path.join(simroot, "dev", "fb0")
    if os.path.exists(simfb):
        sim_fb = open(simfb, "rb").read()
        write_png(sim_fb, os.path.join(work, "sim-fb0.png"))
        c.check(boots[-1].fb[:len(sim_fb)] == sim_fb,
                "%s: the framebuffer memory is the same on both" % s.name)
    skip = [judge.partition1_bytes(vmguest.device_info(args.updpkg, sd))] if formatted else []
    where = judge.differing_blocks(sd, os.path.join(simroot, "dev", "mmcblk0"), skip)
    c.check(not where, "%s: the final images are the same on both%s" %
            (s.name, " outside partition 1" if skip else ""))
    if where:
        print("      first differing bytes at %s" % ", ".join(str(r) for r in where[:8]))
    return c


def fault_figures(s, c, j, false):
    """A fault-vm scenario's line of figures, FIGURES in its work folder, which
    the test command adds up: whether the faulted runs ended as the scenario
    says, the versions recorded for data not on the medium, and whether the
    healthy runs converged."""
    expected = len(c.failed) == j.heal_failures
    converged = j.healed is not None and not j.heal_failures
    line = "fault-vm %s: %s, false versions %d, %s\n" % (
        " ".join(s.fault_vm), "as expected" if expected else "NOT as expected", len(false),
        "converged" if converged else "NOT converged")
    with open(os.path.join(j.work, FIGURES), "w") as f:
        f.write(line)
    print("      " + line, end="")
    return c


FIGURES = "fault-vm.txt"


# Reads the card as the next start finds it: its files, then the log.
READ_CARD = """#!/bin/busybox sh
ls -1a /mnt/updatesd
echo "@@CARD log"
cat "/mnt/updatesd/$CARD_LOG"
"""


def start_update(s, args):
    """The start script through the device's own reboot (see the top)."""
    c = Checks()
    if s.mode != "0" or s.env:
        c.check(False, "%s: init starts the script with no mode or settings" % s.name)
        return c
    work = args.work
    simroot = os.path.join(work, "sim")
    card = devices.make_device(s, work, simroot, args.updpkg, args.devsim)
    sd = vmguest.sparse_copy(os.path.join(simroot, "dev", "mmcblk0"), os.path.join(work, "sd.img"))
    info = vmguest.device_info(args.updpkg, sd)
    dmap = vmguest.DeviceMap(info["map"])
    log_name = "updater-%s.log" % info["serial"]
    drive = vmguest.card_drive(os.path.join(work, "card.img"))
    initrd = vmguest.initramfs(os.path.join(work, "guest.cpio.gz"), guest_updater(s, args),
                               s.mode, dmap.package, card,
                               start_update=os.path.join(args.source, "device", "start-update"),
                               card_disk=True)
    expected = judge.expected_transcripts(s)
    boots = []
    # One boot per run while the run ended in a restart, as on the
    # simulated device.
    for k in range(1, s.runs + 1):
        g = vmguest.Guest(initrd, args.dtb, sd, judge.numbered(os.path.join(work, "vm-run"), k,
                                                                s.runs),
                          timeout=args.boot_timeout, drives=[drive],
                         mmc=s.builtin_memory).run()
        if not c.check(g.ok, "%s run %d: the guest ran the start script to its end" %
                       (s.name, k)):
            return c
        boots.append(g)
        if g.end != "restart":
            break
    c.check(len(boots) == len(expected), "%s: %d runs, as the scenario expects %d" %
            (s.name, len(boots), len(expected)))
    for k, g in enumerate(boots[:-1], 1):
        c.check(g.end == "restart" and "reboot" in g.record,
                "%s run %d: the updater asked for the restart and the kernel restarted" %
                (s.name, k))
    version = judge.build_version(args.host_build)
    for k, g in enumerate(boots, 1):
        if k in expected:
            c.same(expected[k], judge.as_expected(g.stdout, version),
                   "%s run %d: standard output is the scenario's expected transcript" % (s.name, k),
                   judge.transcript_path(s, k), "real kernel")

    # The package has run to its end: the next start, with the card still
    # in, leaves the device alone.
    ended = bool(boots) and boots[-1].end == "restart" and scn.THE_END in boots[-1].stdout
    c.check(ended, "%s: the last run ended in \"The End\" and the restart" % s.name)
    if ended:
        before = judge.image_digest(sd)
        again = vmguest.Guest(initrd, args.dtb, sd, os.path.join(work, "vm-run-again"),
                              timeout=args.boot_timeout, drives=[drive],
                              mmc=s.builtin_memory).run()
        c.check(again.ok and again.status == 0 and again.stdout == b"" and
                again.end == "poweroff" and "reboot" not in again.record,
                "%s: a third start runs no updater and restarts nothing" % s.name)
        c.check(judge.image_digest(sd) == before,
                "%s: the third start leaves the image as it was" % s.name)

    # What the next start finds on the card, from the medium.
    reader = os.path.join(work, "read-card")
    with open(reader, "w") as f:
        f.write(READ_CARD)
    look = vmguest.Guest(vmguest.initramfs(os.path.join(work, "read-card.cpio.gz"), reader, "0",
                                           "-", env={"CARD_LOG": log_name}, card_disk=True),
                         args.dtb, sd, os.path.join(work, "read-card-run"),
                         timeout=args.boot_timeout, drives=[drive],
                         mmc=s.builtin_memory).run()
    if not c.check(look.ok and look.status == 0, "%s: a later boot reads the card" % s.name):
        return c
    files, _, log = look.stdout.partition(b"@@CARD log\n")
    logs = [n for n in files.decode().split() if n.startswith("updater-")]
    done_name = log_name[:-len(".log")] + ".done"
    c.check(logs == sorted([log_name, done_name]),
            "%s: the card holds the log and the record of the package that ran to its end, "
            "named by the serial: %s" % (s.name, " ".join(logs)))
    # The third start's note, the log's last line.
    note = re.compile(rb"^==== .* %s \(sha256 [0-9a-f]{64}\) has run to its end on this device: "
                      rb"not run again\n\Z" % re.escape(dmap.package.encode()), re.M)
    noted = note.search(log)
    c.check(noted is not None, "%s: the log ends with the third start's note" % s.name)
    if noted:
        log = log[:noted.start()]
    header = re.compile(rb"^==== .* %s %s %s\n" % (b"/usr/bin/updater", s.mode.encode(),
                                                  re.escape(dmap.package.encode())), re.M)
    runs = header.split(log)
    c.check(runs[0] == b"" and len(runs) - 1 == len(boots),
            "%s: the log holds %d runs, each under its heading" % (s.name, len(boots)))
    for k, (g, text) in enumerate(zip(boots, runs[1:]), 1):
        c.check(text == g.stdout, "%s run %d: the log holds the run's output whole" % (s.name, k))
    return c


def smoke(args):
    """One boot in normal mode with no package, the card asking for a format:
    banner, partition step and format, then the failure ending's restart."""
    c = Checks()
    work = args.work
    sd = vmguest.blank_sd(os.path.join(work, "sd.img"))
    dmap = vmguest.device_map(args.updpkg, sd)
    card = vmguest.format_card(os.path.join(work, "card"), dmap)
    initrd = vmguest.initramfs(os.path.join(work, "guest.cpio.gz"), args.updater, "0",
                               dmap.package, card)
    g = boot(args, initrd, os.path.join(work, "vm-run-1"), sd)
    if not c.check(g.ok, "smoke: the guest ran the updater to its end"):
        return c
    out = g.stdout.decode("utf-8", "replace")
    c.check(out.startswith("\n\n----------\n/usr/bin/updater:\n"), "smoke: the banner comes first")
    c.check("factoryMode : 0\nupdateFile : %s\n" % dmap.package in out,
            "smoke: both arguments are read")
    c.check("block :\t\t\t%d\n" % SECTORS in out, "smoke: the card's size is read from sysfs")
    c.check("mbr -f %s -s %d -wset mbr dpt1\n" % (dmap.paths["disk"], SECTORS) in out,
            "smoke: the partition step runs")
    c.check(MKDOSFS + " success!" in out, "smoke: partition 1 is formatted on the card's request")
    c.check(g.status == 1 and g.end == "restart",
            "smoke: a missing package ends in failure and a real restart")
    c.check(MKDOSFS in g.record and g.record[-1] == "reboot",
            "smoke: the shell record holds the format and, last, \"reboot\"")
    check_layout(c, sd, "smoke", dmap)
    check_fat(c, sd, work, "smoke", args.updpkg)
    fb = g.fb
    c.check(len(fb) >= PANEL_W * PANEL_H * 2 and len(set(fb)) > 1,
            "smoke: the framebuffer holds the banner")
    return c


def main():
    p = vmguest.script_arguments(__doc__, work_help="folder for everything the test leaves",
                                 source=True, boot_timeout=150)
    p.add_argument("--host-build", help="the host build folder (scenarios: its build date)")
    p.add_argument("--scenario", help="a scenario file of tests/scenarios")
    p.add_argument("what", nargs="?", choices=["smoke", "start-update"])
    args = p.parse_args()
    if bool(args.scenario) == (args.what == "smoke") or (args.what == "start-update" and
                                                         not args.scenario):
        p.error("give smoke, --scenario FILE or --scenario FILE start-update")
    if args.scenario and not args.host_build:
        p.error("a scenario needs --host-build")
    s = None
    if args.host_build:
        scn.device_map.use_build(args.host_build)
    if args.scenario:
        # Read before anything is made or booted: a scenario the reader
        # refuses never reaches a guest.
        try:
            s = scn.load(args.scenario)
            if "vm" not in s.tiers:
                raise scn.ScenarioError("%s: does not run on the vm tier (tiers %s)" %
                                        (args.scenario, " ".join(s.tiers)))
            judge.expected_transcripts(s)
        except scn.ScenarioError as e:
            print("scenario: %s" % e, file=sys.stderr)
            return 2
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    if s is None:
        c = smoke(args)
    elif args.what == "start-update":
        c = start_update(s, args)
    else:
        c = scenario(s, args)
    what = " ".join(w for w in (args.scenario and os.path.basename(args.scenario), args.what) if w)
    if c.failed:
        print("%d check(s) failed in %s (results in %s)" % (len(c.failed), what, args.work))
        return 1
    print("all checks passed in %s (results in %s)" % (what, args.work))
    return 0


if __name__ == "__main__":
    sys.exit(main())
