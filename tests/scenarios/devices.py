"""A scenario's device: its payloads, its package and card, the device devsim
makes of them (tests/scenarios/scenario.py reads the scenario), and its runs
on the simulated device with devsim run.

    card = make_device(s, work, root, updpkg, devsim)   the device at root
    done = run_device(s, root, devsim)       devsim run: done.runs (scenario.Run,
                                             each with its standard output),
                                             done.stdout, done.stderr, done.made
    runs, out, err = run_until_the_end(s, root, devsim)
"""

import hashlib
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import device_map  # noqa: E402  the build's device facts
import run_endings  # noqa: E402  devsim run's lines and statuses
from scenario import HEALING_RUNS, THE_END, Run, ScenarioError  # noqa: E402

CARD = "/mnt/updatesd"
PACKAGE = CARD + "/update.pkg"
# Test keys for signed packages: never a product's.
KEYS = os.path.join(os.path.dirname(HERE), "keys")


def module_payload(tag, size):
    """Bytes that differ from module to module and from offset to offset,
    the same on every run."""
    out = bytearray()
    i = 0
    while len(out) < size:
        out += hashlib.sha256(("%s%d" % (tag, i)).encode()).digest()
        i += 1
    return bytes(out[:size])


def oem_payload(project):
    p = project.encode()
    return b"OEM1" + p + bytes(device_map.facts()["oemProjectMaxBytes"] + 1 - len(p))


def make_payloads(s, folder):
    """Writes each payload into folder; returns updpkg create's records."""
    records = []
    for n, (kind, args) in enumerate(s.payloads, 1):
        if kind == "fs_image":
            path = os.path.join(folder, "%02d-fs.img" % n)
            # --invariant: the same image (volume id, times) on every run.
            subprocess.run(["mkfs.fat", "--invariant", "-C", "-n", "SCENARIO", path, args[0]],
                           check=True, stdout=subprocess.DEVNULL)
            records.append("fs=%s:%s" % (path, args[1]))
            continue
        if kind == "module":
            tag, data, version = args[0], module_payload(args[0], int(args[1])), args[2]
        else:
            tag, data, version = "oem", oem_payload(args[0]), args[1]
        path = os.path.join(folder, "%02d-%s.bin" % (n, tag))
        with open(path, "wb") as f:
            f.write(data)
        records.append("%s=%s:%s" % (tag, path, version))
    return records


def damage_package(s, path):
    """The scenario's flipped bytes and cut end, on the made package."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    for at in s.flips:
        if not -len(data) <= at < len(data):
            raise ScenarioError("%s: package_flip %d: the package has %d bytes" %
                                (s.path, at, len(data)))
        data[at] ^= 0x01
    if s.cut:
        if s.cut > len(data):
            raise ScenarioError("%s: package_cut %d: the package has %d bytes" %
                                (s.path, s.cut, len(data)))
        del data[len(data) - s.cut:]
    with open(path, "wb") as f:
        f.write(data)


def make_device(s, work, root, updpkg, devsim, faults=True):
    """The payloads and package in work/modules, the card in work/card and
    the device at root with its fault plan (unless not faults). Returns the
    card folder."""
    modules = os.path.join(work, "modules")
    card = os.path.join(work, "card")
    os.makedirs(modules)
    os.makedirs(card)
    records = make_payloads(s, modules)
    for name, data in s.card:
        with open(os.path.join(card, name), "wb") as f:
            f.write(data)
    if s.package:
        # Scenario packages are odd on purpose: empty, repeated, oversized.
        package = os.path.join(card, "update.pkg")
        if not s.manifest:
            how = ["--no-manifest", "--extra", s.extra]
        elif s.extra != "0":
            how = ["--extra", s.extra]
        else:
            how = []
        if s.sign:
            how += ["--sign", os.path.join(KEYS, s.sign + ".sec")]
        if s.compress is not None:
            how += ["--compress" + ("=" + s.compress if s.compress else "")]
        for name, data in s.listed:
            path = os.path.join(card, name)
            if data is not None:
                os.makedirs(os.path.join(work, "listed"), exist_ok=True)
                path = os.path.join(work, "listed", name)
                with open(path, "wb") as f:
                    f.write(data)
            how += ["--card-file", path]
        subprocess.run([updpkg, "create", "--force", package] + how + records, check=True,
                       stdout=subprocess.DEVNULL)
        damage_package(s, package)
    subprocess.run([devsim, "create", root] + s.device + ["--card", card], check=True,
                   stdout=subprocess.DEVNULL)
    if s.faults and faults:
        with open(os.path.join(root, "faults"), "w") as f:
            f.write("".join(line + "\n" for line in s.faults))
    return card


class DevsimRun:
    """What one devsim run left: the runs it made, its output, and whether it
    made them (its exit status names the last run's ending, not an error)."""

    def __init__(self, runs, stdout, stderr, made):
        self.runs, self.stdout, self.stderr, self.made = runs, stdout, stderr, made


def run_device(s, root, devsim, max_runs=None):
    """One devsim run of the scenario's updater, for the scenario's runs or
    max_runs. Each 'devsim: run' line must be one devsim prints."""
    # Another build of the updater lies in the build's updater folder,
    # beside devsim's sim folder.
    other = ["--updater", os.path.join(os.path.dirname(os.path.dirname(devsim)), "updater",
                                       s.updater)] if s.updater else []
    done = subprocess.run([devsim, "run", root, s.mode, PACKAGE, "--max-runs",
                           str(max_runs or s.runs),
                           "--argv0", "/usr/bin/updater"] + other, capture_output=True,
                          env=dict(os.environ, **dict(s.env)))
    endings = run_endings.of_devsim(devsim)
    try:
        told = endings.runs(done.stdout)
    except run_endings.UnknownRunLine as e:
        raise ScenarioError("%s: devsim printed an unknown run line: %r" % (s.path, str(e)))
    runs = []
    for r in told:
        path = os.path.join(root, "log", "run-%d.out" % r.number)
        stdout = None
        if os.path.exists(path):
            with open(path, "rb") as f:
                stdout = f.read()
        if r.cut:
            runs.append(Run(r.number, "power cut", None, stdout))
        elif r.unstarted:
            # No scenario expects a device that cannot start: its ending's
            # own name shows it.
            runs.append(Run(r.number, r.ending, None, stdout))
        else:
            runs.append(Run(r.number, "restarted" if r.restarted else "ended", r.status, stdout))
    return DevsimRun(runs, done.stdout, done.stderr, done.returncode in endings.run_statuses)


def run_until_the_end(s, root, devsim):
    """Runs the device at root one run at a time, up to HEALING_RUNS, until a
    run prints "The End". Returns (runs, stdout, stderr) with runs the runs made
    (Run) when the last one did, None when none did or devsim failed."""
    made, outs, errs = [], b"", b""
    for _ in range(HEALING_RUNS):
        done = run_device(s, root, devsim, max_runs=1)
        outs, errs = outs + done.stdout, errs + done.stderr
        if not done.made or not done.runs:
            return None, outs, errs
        made += done.runs
        if THE_END in (done.runs[-1].stdout or b""):
            return made, outs, errs
    return None, outs, errs
