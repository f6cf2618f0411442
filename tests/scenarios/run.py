#!/usr/bin/env python3
"""Runs one scenario on the simulated device: a device made by devsim, a
package made by updpkg, the card's other files, the mode (devices.py); then
what the runs left is judged (judge.py; the language: scenario.py).

    run.py BIN_DIR SCENARIO_FILE      (UPDATE_EXPECTED=1 rewrites the transcripts)
"""

import copy
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import device_map  # noqa: E402
import devices  # noqa: E402  the scenario's device and its runs with devsim
import judge  # noqa: E402  the one judge of the expectations
import scenario  # noqa: E402  the one reader of the language


class Tier:
    """One scenario on the simulated device: the device, its runs, and what
    they left, as the judge asks it (judge.py)."""

    # Every expectation can be shown here, and shown whole.
    cannot = {}
    in_part = {}

    def __init__(self, s, bin_dir, checks):
        self.s = s
        self.bin = bin_dir
        self.c = checks
        self.work = os.path.join(bin_dir, "scenarios", s.name)
        self.dev = os.path.join(self.work, "device")
        self.updpkg = os.path.join(bin_dir, "tools", "updpkg")
        self.devsim = os.path.join(bin_dir, "sim", "devsim")
        self.runs = []
        self.image_before = None

    def check(self, ok, what, detail=""):
        return self.c.check(ok, "%s: %s" % (self.s.name, what), detail)

    def device_file(self, name):
        """A path of the device map's "paths", inside the device folder."""
        return device_map.device_file(self.dev, self.map, name)

    def start(self):
        done = devices.run_device(self.s, self.dev, self.devsim)
        with open(os.path.join(self.work, "devsim.out"), "ab") as f:
            f.write(done.stdout)
        with open(os.path.join(self.work, "devsim.err"), "ab") as f:
            f.write(done.stderr)
        self.check(done.made, "devsim run made its runs", done.stderr.decode("utf-8", "replace"))
        self.runs += done.runs

    def run(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.card = devices.make_device(self.s, self.work, self.dev, self.updpkg, self.devsim)
        self.map = device_map.describe(self.updpkg, self.dev)["map"]
        if self.s.expects("image_unchanged"):
            self.image_before = judge.image_digest(self.image)
        self.start()
        if self.s.power_returns and any(r.status is None for r in self.runs):
            os.remove(os.path.join(self.dev, "faults"))
            self.start()
        # The waveform step's private folder is removed whatever its outcome.
        shm = os.path.join(self.dev, "dev", "shm")
        if self.runs and self.runs[-1].status is not None and os.path.isdir(shm):
            self.check(not os.listdir(shm), "the device's tmpfs holds %s after the runs" %
                       sorted(os.listdir(shm)))
        numbers = [r.number for r in self.runs]
        self.check(numbers == list(range(1, len(numbers) + 1)),
                   "devsim numbered the runs %s" % numbers)
        if self.s.expects("transcripts"):
            self.keep_transcripts()
        judge.Judge(self.s, self, self.c, self.bin, self.updpkg, self.work,
                    rewrite=os.environ.get("UPDATE_EXPECTED") == "1").judge(self.s.expectations)

    def keep_transcripts(self):
        """Each run's standard output in the work folder, as its transcript."""
        version = judge.build_version(self.bin)
        for r in self.runs:
            if r.stdout is not None:
                with open(judge.numbered(os.path.join(self.work, "run"), r.number,
                                         len(self.runs), ".out"), "wb") as f:
                    f.write(judge.as_expected(r.stdout, version))

    # ---- what the runs left ----

    @property
    def image(self):
        return self.device_file("disk")

    @property
    def package(self):
        return os.path.join(self.card, "update.pkg")

    def log(self, kind):
        path = os.path.join(self.dev, scenario.LOGS[kind])
        if not os.path.exists(path):
            return b""
        with open(path, "rb") as f:
            return f.read()

    def waveform_got(self, name):
        path = os.path.join(self.dev, "log", "update-wf-got", name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def flag(self):
        if not os.path.exists(self.device_file("rebootFlag")):
            return ""
        with open(self.device_file("rebootFlag"), "rb") as f:
            return f.read(1).decode("latin-1")

    def panel(self):
        with open(os.path.join(self.dev, "dev", "fb0"), "rb") as f:
            return f.read()

    def card_names(self):
        return set(os.listdir(self.device_file("card")))

    def formatted(self):
        return any("mkdosfs" in l for l in open(os.path.join(self.dev, "log", "commands")))

    def run_healthy(self, k):
        if k == 1:
            os.remove(os.path.join(self.dev, "faults"))
        done = devices.run_device(self.s, self.dev, self.devsim, max_runs=1)
        if not done.made or not done.runs:
            return None, (done.stdout + done.stderr).decode("utf-8", "replace")
        return done.runs[-1], None

    def plain_twin(self):
        twin = copy.copy(self.s)
        twin.compress = None
        reference = os.path.join(self.work, "plain-twin")
        root = os.path.join(reference, "device")
        devices.make_device(twin, reference, root, self.updpkg, self.devsim)
        done = devices.run_device(twin, root, self.devsim)
        if not done.made:
            return None, None, done.stderr.decode("utf-8", "replace")
        return done.runs, device_map.device_file(root, self.map, "disk"), None

    def uninterrupted(self):
        reference = os.path.join(self.work, "uninterrupted")
        root = os.path.join(reference, "device")
        devices.make_device(self.s, reference, root, self.updpkg, self.devsim, faults=False)
        done, out, err = devices.run_until_the_end(self.s, root, self.devsim)
        if done is None:
            return None, (out + err).decode("utf-8", "replace")
        return device_map.device_file(root, self.map, "disk"), None


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    # Only the failures are told, on standard error.
    checks = judge.Checks(sys.stderr, passed=False)
    device_map.use_build(os.path.abspath(argv[1]))
    try:
        s = scenario.load(argv[2])
        if "sim" not in s.tiers:
            raise scenario.ScenarioError("%s: does not run on the sim tier (tiers %s)" %
                                         (argv[2], " ".join(s.tiers)))
        tier = Tier(s, os.path.abspath(argv[1]), checks)
        tier.run()
    except scenario.ScenarioError as e:
        print("scenario: %s" % e, file=sys.stderr)
        return 2
    if checks.failed:
        print("scenario %s: %d check(s) failed (work folder %s)" %
              (s.name, len(checks.failed), tier.work), file=sys.stderr)
        return 1
    print("scenario %s: passed" % s.name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
