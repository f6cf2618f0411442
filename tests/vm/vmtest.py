#!/usr/bin/env python3
"""Runs the ARM updater on a real kernel in qemu and judges the run.

    vmtest.py [options] smoke
    vmtest.py [options] --scenario FILE.scn

smoke boots the guest once on a blank 1 GiB card with no package: the banner,
the partition step with its format, the framebuffer, the shell record and
the real restart must all be there.

--scenario replays a scenario of the simulated tier (tests/scenarios/*.scn):
the same device made by devsim, the same package made by updpkg from the
same payloads, the same card, mode and environment. The update runs on the
real kernel, one boot per run on the same SD image, and, from the same image
and package, on the simulated device. Then the SD image is judged on the host
(updpkg verify, versions, sfdisk --dump, fsck.fat on a formatted partition 1),
the scenario's own expectations are checked against the real kernel's run,
and the two platforms are compared: standard output line by line (and with
the scenario's expected transcripts), the shell command lines, the waveform
tool's calls, the framebuffer memory and the final image.

Everything a run leaves is kept in the work folder: per boot the console log,
stdout, command record and pictures of the panel, and the simulated device.
"""

import argparse
import base64
import hashlib
import os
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
FLAG_FILE = "/sys/class/misc/reboot-flag/reboot"
MKDOSFS = "/sbin/mkdosfs -F 32 /dev/mmcblk0p1"
MODULE_NAMES = ["Boot", "HardInfo", "OEMInfo", "RecKernel", "RecFileSystem", "Kernel", "Logo",
                "FileSystem"]
MIB = 1024 * 1024

# Lines of standard output allowed to differ between the two platforms,
# as (pattern, why). A line may differ only when both sides match a pattern.
PLATFORM_LINES = []

# Expectations of a scenario that only the simulated device can show.
SIM_ONLY = {
    "expect_sleeps": "waits are slept for real here, not logged",
    "expect_eink": "the guest has no e-ink driver; its requests fail",
    "own_check": "a check of the scenario's own, on the device folder",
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

    def boot(self, out, sd, mode, package, card, env=None):
        initrd = out + ".initrd.gz"
        settings = []
        for k, v in (env or {}).items():
            settings += ["--env", "%s=%s" % (k, v)]
        run([os.path.join(self.source, "vm/build-initramfs.sh"), "--updater", self.args.updater,
             "--mode", mode, "--package", package, "--card", card] + settings + [initrd])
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

def compare_transcripts(c, vm_text, sim_text, label, other):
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
    c.check(not diffs, "%s: standard output is the same on the real kernel and %s" % (label, other))
    for n, v, s in diffs[:20]:
        print("      line %d\n        real kernel: %r\n        other      : %r" % (n, v, s))
    if len(diffs) > 20:
        print("      ... %d more differing lines" % (len(diffs) - 20))


class Sim:
    """The simulated device through devsim."""

    def __init__(self, devsim):
        self.devsim = devsim

    def create(self, root, options, card):
        run([self.devsim, "create", root] + options + ["--card", card], stdout=subprocess.DEVNULL)

    def run(self, root, mode, runs, env):
        done = subprocess.run([self.devsim, "run", root, mode, PACKAGE, "--max-runs", str(runs),
                               "--argv0", "/usr/bin/updater"], capture_output=True, text=True,
                              env=dict(os.environ, **env))
        with open(os.path.join(root, "devsim-run.txt"), "w") as f:
            f.write(done.stdout + done.stderr)
        # "devsim: run N: restarted|ended, exit status S" for each run
        found = re.findall(r"^devsim: run (\d+): (restarted|ended), exit status (\d+)$",
                           done.stdout, re.M)
        runs_made = []
        for number, how, status in found:
            path = os.path.join(root, "log", "run-%s.out" % number)
            text = open(path, "rb").read() if os.path.exists(path) else None
            runs_made.append(dict(stdout=text, end=how, status=int(status)))
        return runs_made

    @staticmethod
    def commands(root):
        # "<exit status>\t<command line>": the exit status is the platform's own.
        return [l.split("\t", 1)[1] for l in lines_of(os.path.join(root, "log", "commands"))
                if "\t" in l]


# ---- a scenario of the simulated tier ---------------------------------------

def read_scenario(path, source):
    """The set-up and expectations of a .scn file, as its own runner reads them."""
    done = subprocess.run([os.path.join(source, "tests/vm/read-scenario.sh"), path],
                          capture_output=True, text=True, check=True)
    plan = dict(device=[], payloads=[], card={}, mode="0", runs=1, env={}, package=True,
                extra="0", expect={}, unsupported=[])
    for line in done.stdout.splitlines():
        directive, *a = line.split("\t")
        if directive == "device":
            plan["device"] += a
        elif directive in ("module", "oem_module", "fs_image"):
            plan["payloads"].append([directive] + a)
        elif directive == "package_extra":
            plan["extra"] = a[0]
        elif directive == "card_file":
            plan["card"][a[0]] = base64.b64decode(a[1]) if len(a) > 1 else b""
        elif directive == "mode":
            plan["mode"] = a[0]
        elif directive == "runs":
            plan["runs"] = int(a[0])
        elif directive == "no_package":
            plan["package"] = False
        elif directive == "inherit":
            name, _, value = a[0].partition("=")
            plan["env"][name] = value
        elif directive in ("fault", "power_returns"):
            plan["unsupported"].append(directive)
        elif directive in ("expect_commands", "expect_echo", "expect_waveform_tool",
                           "expect_sleeps", "expect_eink"):
            text = base64.b64decode(a[0]).decode() if a and a[0] else ""
            plan["expect"][directive] = text.splitlines()
        else:
            plan["expect"].setdefault(directive, []).append(a)
    return plan


def make_payload(kind, args, folder):
    """The payloads of tests/scenarios/run.sh, byte for byte (but the FAT
    image's volume id)."""
    if kind == "module":
        tag, size = args[0], int(args[1])
        out = bytearray()
        i = 0
        while len(out) < size:
            out += hashlib.sha256(("%s%d" % (tag, i)).encode()).digest()
            i += 1
        path = os.path.join(folder, "%s.bin" % tag)
        with open(path, "wb") as f:
            f.write(bytes(out[:size]))
        return "%s=%s:%s" % (tag, path, args[2])
    if kind == "oem_module":
        project = args[0].encode()
        path = os.path.join(folder, "oem.bin")
        with open(path, "wb") as f:
            f.write(b"OEM1" + project + bytes(64 - len(project)))
        return "oem=%s:%s" % (path, args[1])
    path = os.path.join(folder, "fs.img")
    run(["mkfs.fat", "-C", "-n", "SCENARIO", path, args[0]], stdout=subprocess.DEVNULL)
    return "fs=%s:%s" % (path, args[1])


def version_block(image):
    with open(image, "rb") as f:
        f.seek((SECTORS - 2053) * 512)
        block = f.read(64)
    return [struct.unpack_from("<i", block, 8 * i + 4)[0] for i in range(8)]


def flag_echoes(record):
    return [l.split()[1] for l in record if re.match(r"^echo \S+ > %s$" % re.escape(FLAG_FILE), l)]


def card_listing(card):
    names = ["."]
    for top, dirs, files in os.walk(card):
        for n in dirs + files:
            names.append("./" + os.path.relpath(os.path.join(top, n), card))
    return sorted(names)


def scenario(path, args):
    name = os.path.basename(path)[:-len(".scn")]
    plan = read_scenario(path, args.source)
    c = Checks()
    if plan["unsupported"]:
        c.check(False, "%s: %s belong to the simulated device alone" %
                (name, " and ".join(plan["unsupported"])))
        return c
    expect = plan["expect"]
    work = args.work
    card = os.path.join(work, "card")
    modules = os.path.join(work, "modules")
    os.makedirs(card)
    os.makedirs(modules)
    records = [make_payload(p[0], p[1:], modules) for p in plan["payloads"]]
    package = os.path.join(card, "update.pkg")
    if plan["package"]:
        run([args.updpkg, "create", "--force", package, "--extra", plan["extra"]] + records,
            stdout=subprocess.DEVNULL)
    for n, data in plan["card"].items():
        with open(os.path.join(card, n), "wb") as f:
            f.write(data)
    card_before = card_listing(card)

    sim = Sim(args.devsim)
    simroot = os.path.join(work, "sim")
    sim.create(simroot, plan["device"], card)
    sd = os.path.join(work, "sd.img")
    sparse_copy(os.path.join(simroot, "dev", "mmcblk0"), sd)
    if os.path.getsize(sd) != SECTORS * 512:
        c.check(False, "%s: the real-kernel tier runs on 1 GiB cards only" % name)
        return c
    initial = os.path.join(work, "initial.img")
    sparse_copy(sd, initial)
    flag_before = open(os.path.join(simroot, FLAG_FILE.lstrip("/")), "rb").read()[:1].decode()

    # The real kernel: one boot per run, while the card stays in and the
    # run ended in a restart.
    guest = Guest(args)
    boots = []
    for k in range(1, plan["runs"] + 1):
        g = guest.boot(os.path.join(work, "vm-run-%d" % k), sd, plan["mode"], PACKAGE, card,
                       plan["env"])
        if not c.check(g["ok"], "%s run %d: the guest ran the updater to its end" % (name, k)):
            return c
        boots.append(g)
        if g["end"] != "restart":
            break
    ends = ["restarted" if g["end"] == "restart" else "ended" for g in boots]
    statuses = [g["status"] for g in boots]
    record = [l for g in boots for l in g["record"]]
    stdout_all = b"".join(g["stdout"] for g in boots)

    # The scenario's own expectations, on the real kernel's run.
    if "expect_exits" in expect:
        want = expect["expect_exits"][0][0]
        c.check(" ".join(map(str, statuses)) == want,
                "%s: exit statuses %s (want %s)" % (name, statuses, want))
    if "expect_endings" in expect:
        want = expect["expect_endings"][0][0]
        c.check("|".join(ends) == want, "%s: endings %s (want %s)" % (name, "|".join(ends), want))
    if "expect_commands" in expect:
        want = [l.split("\t", 1)[1] for l in expect["expect_commands"]]
        c.check(record == want, "%s: the scenario's shell command lines, in order" % name)
        if record != want:
            print("      vm  : %r\n      want: %r" % (record, want))
    if "expect_echo" in expect:
        echoes = ["%s %s" % (m.group(2), m.group(1)) for m in
                  (re.match(r"^echo (\S+) > (\S+)$", l) for l in record) if m]
        c.check(echoes == expect["expect_echo"], "%s: the scenario's echo writes" % name)
    if "expect_waveform_tool" in expect:
        got = [l for g in boots for l in lines_of(os.path.join(g["out"], "update-wf"))]
        c.check(got == expect["expect_waveform_tool"],
                "%s: the waveform tool called as the scenario expects %r" % (name, got))
    if "expect_flag" in expect:
        want = expect["expect_flag"][0][0]
        written = flag_echoes(record)
        got = written[-1] if written else flag_before
        c.check(got == want, "%s: reboot flag %s (want %s)%s" %
                (name, got, want, "" if written else ", left as it was"))
    verify = subprocess.run([args.updpkg, "verify", package, sd], capture_output=True, text=True)
    if "expect_verify" in expect:
        want = expect["expect_verify"][0][0]
        c.check((verify.returncode == 0) == (want == "ok"),
                "%s: updpkg verify on the real kernel's image: %s (want %s)" %
                (name, "ok" if verify.returncode == 0 else "differs", want))
    for names in expect.get("expect_written", []):
        for module in names:
            c.check(re.search(r"^%s +ok" % module, verify.stdout, re.M) is not None,
                    "%s: %s holds its payload on the real kernel's image" % (name, module))
    if "expect_versions" in expect:
        want = [int(v) for v in expect["expect_versions"][0]]
        got = version_block(sd)
        c.check(got == want, "%s: version block %s (want %s)" % (name, got, want))
    formatted = MKDOSFS in record
    if formatted or "expect_fat_partition1" in expect:
        check_fat(c, sd, work, name)
    if b"set mbr dpt4\n" in stdout_all:
        check_layout(c, sd, name)
    else:
        c.check(not differing_blocks(initial, sd), "%s: the image is untouched" % name)
    c.check(all(lines_of(os.path.join(g["out"], "card-files")) == card_before for g in boots),
            "%s: no run left or removed a file on the card" % name)
    skipped = ["%s (%s)" % (k, why) for k, why in SIM_ONLY.items() if k in expect]
    if skipped:
        print("      not replayed here: " + "; ".join(skipped))

    # The same update on the simulated device, side by side.
    made = sim.run(simroot, plan["mode"], plan["runs"], plan["env"])
    c.check([(m["end"], m["status"]) for m in made] == list(zip(ends, statuses)),
            "%s: the simulated device makes the same runs with the same endings" % name)
    expected_dir = os.path.join(args.source, "tests", "scenarios", "expected")
    date, time = build_version(args)
    for k, g in enumerate(boots, 1):
        label = "%s run %d" % (name, k)
        if k <= len(made) and made[k - 1]["stdout"] is not None:
            compare_transcripts(c, g["stdout"], made[k - 1]["stdout"], label, "the simulated device")
        golden = os.path.join(expected_dir, "%s.%d.out" % (name, k))
        if "expect_transcripts" in expect and os.path.exists(golden):
            text = open(golden, "rb").read().replace(b"@DATE@", date).replace(b"@TIME@", time)
            compare_transcripts(c, g["stdout"], text, label, "the scenario's expected transcript")
    sim_cmds = sim.commands(simroot)
    c.check(record == sim_cmds, "%s: the same shell command lines in the same order" % name)
    if record != sim_cmds:
        print("      vm : %r\n      sim: %r" % (record, sim_cmds))
    vm_wf = [l for g in boots for l in lines_of(os.path.join(g["out"], "update-wf"))]
    sim_wf = lines_of(os.path.join(simroot, "log", "update-wf"))
    c.check(vm_wf == sim_wf, "%s: the same waveform tool calls" % name)
    simfb = os.path.join(simroot, "dev", "fb0")
    if os.path.exists(simfb):
        sim_fb = open(simfb, "rb").read()
        write_png(sim_fb[:PANEL_W * PANEL_H * 2], os.path.join(work, "sim-fb0.png"))
        c.check(boots[-1]["fb"][:len(sim_fb)] == sim_fb,
                "%s: the framebuffer memory is the same on both" % name)
    skip = [(LAYOUT[0][0] * 512, LAYOUT[0][1] * 512)] if formatted else []
    where = differing_blocks(sd, os.path.join(simroot, "dev", "mmcblk0"), skip)
    c.check(not where, "%s: the final images are the same on both%s" %
            (name, " outside partition 1" if skip else ""))
    if where:
        print("      first differing bytes at %s" % ", ".join(str(r) for r in where[:8]))
    return c


def build_version(args):
    """The build date and time of the host build, as its header gives them."""
    text = open(os.path.join(args.host_build, "generated", "build_version.h")).read()
    date = re.search(r'UPDATER_BUILD_DATE "(.*)"', text).group(1)
    time = re.search(r'UPDATER_BUILD_TIME "(.*)"', text).group(1)
    return date.encode(), time.encode()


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
    p.add_argument("--source", required=True, help="the source tree (for vm/ and tests/)")
    p.add_argument("--work", required=True, help="folder for everything the test leaves")
    p.add_argument("--updater", required=True, help="the static armhf updater")
    p.add_argument("--dtb", required=True, help="the guest device tree (vm/build-dtb.sh)")
    p.add_argument("--host-build", help="the host build folder (scenarios: its build date)")
    p.add_argument("--devsim", help="the devsim tool (scenarios)")
    p.add_argument("--updpkg", help="the updpkg tool (scenarios)")
    p.add_argument("--boot-timeout", type=int, default=150, help="seconds for one boot")
    p.add_argument("--scenario", help="a scenario file of tests/scenarios")
    p.add_argument("what", nargs="?", choices=["smoke"])
    args = p.parse_args()
    if bool(args.scenario) == bool(args.what):
        p.error("give either smoke or --scenario FILE")
    if args.scenario and not (args.devsim and args.updpkg and args.host_build):
        p.error("a scenario needs --devsim, --updpkg and --host-build")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    c = smoke(args) if args.what == "smoke" else scenario(os.path.abspath(args.scenario), args)
    what = args.what or os.path.basename(args.scenario)
    if c.failed:
        print("%d check(s) failed in %s (results in %s)" % (len(c.failed), what, args.work))
        return 1
    print("all checks passed in %s (results in %s)" % (what, args.work))
    return 0


if __name__ == "__main__":
    sys.exit(main())
