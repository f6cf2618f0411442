#!/usr/bin/env python3
"""Runs one scenario on the simulated device: a device made by devsim, a
package made by updpkg, the card's other files, the mode; then the checks of
what must hold afterwards (the language: scenario.py).

    run.py BIN_DIR SCENARIO_FILE      (UPDATE_EXPECTED=1 rewrites the transcripts)
"""

import copy
import difflib
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import device_map  # noqa: E402
import scenario  # noqa: E402


class Tier:
    """One scenario on the simulated device; failures are collected so that
    a scenario shows all of them."""

    def __init__(self, s, bin_dir):
        self.s = s
        self.bin = bin_dir
        self.work = os.path.join(bin_dir, "scenarios", s.name)
        self.dev = os.path.join(self.work, "device")
        self.updpkg = os.path.join(bin_dir, "tools", "updpkg")
        self.devsim = os.path.join(bin_dir, "sim", "devsim")
        self.failures = []
        self.runs = []

    def fail(self, what, detail=""):
        print("FAIL [%s]: %s" % (self.s.name, what), file=sys.stderr)
        if detail:
            print(detail, file=sys.stderr, end="" if detail.endswith("\n") else "\n")
        self.failures.append(what)

    def device_file(self, name):
        """A path of the device map's "paths", inside the device folder."""
        return device_map.device_file(self.dev, self.map, name)

    def described(self):
        """The device as updpkg info describes it now."""
        return device_map.describe(self.updpkg, self.dev)

    def start(self):
        runs, out, err, code = scenario.run_device(self.s, self.dev, self.devsim)
        with open(os.path.join(self.work, "devsim.out"), "ab") as f:
            f.write(out)
        with open(os.path.join(self.work, "devsim.err"), "ab") as f:
            f.write(err)
        if code not in scenario.RUN_ENDING_STATUSES:
            self.fail("devsim run failed: " + err.decode("utf-8", "replace"))
        self.runs += runs

    def run(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.card = scenario.make_device(self.s, self.work, self.dev, self.updpkg, self.devsim)
        self.map = self.described()["map"]
        # The reader knows the module names before any device exists; they
        # must be the map's.
        names = tuple(m["module"] for m in self.map["modules"])
        if names != scenario.MODULE_NAMES:
            self.fail("scenario.py's MODULE_NAMES %s are not the map's %s" %
                      (scenario.MODULE_NAMES, names))
        self.image_before = self.image_digest() if self.s.expects("image_unchanged") else None
        self.start()
        if self.s.power_returns and any(r.status is None for r in self.runs):
            os.remove(os.path.join(self.dev, "faults"))
            self.start()
        # The waveform step's private folder is removed whatever its outcome.
        shm = os.path.join(self.dev, "dev", "shm")
        if self.runs and self.runs[-1].status is not None and os.path.isdir(shm) and \
                os.listdir(shm):
            self.fail("the device's tmpfs holds %s after the runs" % sorted(os.listdir(shm)))
        numbers = [r.number for r in self.runs]
        if numbers != list(range(1, len(numbers) + 1)):
            self.fail("devsim numbered the runs %s" % numbers)
        for e in scenario.in_order(self.s.expectations):
            CHECKS[e.kind](self, e)

    # ---- the checks ----

    def exits(self, e):
        got = [r.exit for r in self.runs]
        if got != e.args:
            self.fail("exit statuses: expected '%s', got '%s'" % (" ".join(e.args), " ".join(got)))

    def endings(self, e):
        got = [r.ending for r in self.runs]
        if got != e.args:
            self.fail("endings: expected '%s', got '%s'" % ("|".join(e.args), "|".join(got)))

    def transcripts(self, e):
        """Each run's standard output against expected/NAME.K.out, for every
        run made and every run expected: a run missing on either side fails."""
        version = scenario.build_version(self.bin)
        expected = scenario.expected_transcripts(self.s)
        made = {}
        for r in self.runs:
            path = os.path.join(self.dev, "log", "run-%d.out" % r.number)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    made[r.number] = scenario.as_expected(f.read(), version)
                with open(scenario.numbered(os.path.join(self.work, "run"), r.number,
                                            len(self.runs), ".out"), "wb") as f:
                    f.write(made[r.number])
            else:
                self.fail("run %d left no standard output (%s)" % (r.number, path))
        if os.environ.get("UPDATE_EXPECTED") == "1":
            os.makedirs(self.s.expected_dir, exist_ok=True)
            for k, text in made.items():
                with open(scenario.transcript_path(self.s, k), "wb") as f:
                    f.write(text)
            for k in sorted(set(expected) - set(made)):
                os.remove(scenario.transcript_path(self.s, k))
                print("scenario %s: removed the transcript of run %d, which no longer happens" %
                      (self.s.name, k))
            return
        for k in range(1, max([len(self.runs)] + list(expected)) + 1):
            path = scenario.transcript_path(self.s, k)
            if k not in expected:
                self.fail("run %d has no expected transcript %s" % (k, path))
            elif k > len(self.runs):
                self.fail("run %d did not happen, but %s expects it" % (k, path))
            elif k in made and made[k] != expected[k]:
                self.fail("transcript of run %d differs from %s" % (k, path),
                          difference(expected[k], made[k], path, "run %d" % k))

    def log(self, e):
        name = scenario.LOGS[e.kind]
        path = os.path.join(self.dev, name)
        got = b""
        if os.path.exists(path):
            with open(path, "rb") as f:
                got = scenario.as_logged(f.read())
        if got != e.text:
            self.fail("%s differs from the expectation at %s" % (name, e.where),
                      difference(e.text, got, "expected", name))

    def waveform_got(self, e):
        for name, text in zip(e.args[::2], e.args[1::2]):
            path = os.path.join(self.dev, "log", "update-wf-got", name)
            got = None
            if os.path.exists(path):
                with open(path, "rb") as f:
                    got = f.read()
            if got != text.encode("utf-8"):
                self.fail("the waveform tool was given %s %s, expected %r" %
                          (name, "holding %r" % got if got is not None else "never", text))

    def flag(self, e):
        got = ""
        if os.path.exists(self.device_file("rebootFlag")):
            with open(self.device_file("rebootFlag"), "rb") as f:
                got = f.read(1).decode("latin-1")
        if got != e.args[0]:
            self.fail("reboot flag is %r, expected %s" % (got, e.args[0]))

    def verify_output(self):
        done = subprocess.run([self.updpkg, "verify", os.path.join(self.card, "update.pkg"),
                               self.device_file("disk")], capture_output=True, text=True)
        with open(os.path.join(self.work, "verify.out"), "w") as f:
            f.write(done.stdout + done.stderr)
        return done

    def verify(self, e):
        done = self.verify_output()
        if done.returncode == 0 and e.args[0] != "ok":
            self.fail("updpkg verify passed, expected a difference")
        elif done.returncode != 0 and e.args[0] == "ok":
            self.fail("updpkg verify found differences", done.stdout + done.stderr)

    def written(self, e):
        out = self.verify_output().stdout
        for module in e.args:
            if not re.search(r"^%s +ok" % module, out, re.M):
                self.fail("%s does not hold its payload" % module)

    def versions(self, e):
        got = [str(e["version"]) for e in self.described()["versionBlock"]["entries"]]
        if got != e.args:
            self.fail("versions: expected '%s', got '%s'" % (" ".join(e.args), " ".join(got)))

    def fat_partition1(self, e):
        image = self.device_file("disk")
        part = os.path.join(self.work, "p1.img")
        start, count = device_map.partition(self.described(), 1) or (0, 0)
        with open(image, "rb") as src:
            src.seek(start * 512)
            with open(part, "wb") as out:
                left = count * 512
                while left:
                    chunk = src.read(min(left, 1 << 20))
                    if not chunk:
                        break
                    out.write(chunk)
                    left -= len(chunk)
        done = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
        os.remove(part)
        if done.returncode != 0:
            self.fail("fsck.fat on partition 1", done.stdout + done.stderr)

    def image_digest(self):
        return scenario.image_digest(self.device_file("disk"))

    def image_unchanged(self, e):
        after = self.image_digest()
        if after != self.image_before:
            self.fail("the disk image changed: SHA-256 %s before the runs, %s after" %
                      (self.image_before, after))

    def heals(self, e):
        os.remove(os.path.join(self.dev, "faults"))
        healed, out, err = scenario.run_until_the_end(self.s, self.dev, self.devsim)
        if healed is None:
            self.fail("no run without the fault ended with \"The End\" in %d runs" %
                      scenario.HEALING_RUNS, (out + err).decode("utf-8", "replace"))
            return
        reference = os.path.join(self.work, "uninterrupted")
        scenario.make_device(self.s, reference, os.path.join(reference, "device"),
                             self.updpkg, self.devsim, faults=False)
        done, out, err = scenario.run_until_the_end(self.s, os.path.join(reference, "device"),
                                                    self.devsim)
        if done is None:
            self.fail("the uninterrupted run did not end with \"The End\"",
                      (out + err).decode("utf-8", "replace"))
            return
        skip = []
        if any("mkdosfs" in l for l in open(os.path.join(self.dev, "log", "commands"))):
            start, count = device_map.partition(self.described(), 1)  # another volume id
            skip = [(start * 512, count * 512)]
        other = device_map.device_file(os.path.join(reference, "device"), self.map, "disk")
        where = scenario.differing_blocks(self.device_file("disk"), other, skip)
        if where:
            self.fail("after %d healthy run(s) the image differs from an uninterrupted run's "
                      "from byte %d on" % (len(healed), where[0]))

    def plain_twin(self, e):
        twin = copy.copy(self.s)
        twin.compress = None
        reference = os.path.join(self.work, "plain-twin")
        root = os.path.join(reference, "device")
        scenario.make_device(twin, reference, root, self.updpkg, self.devsim)
        runs, out, err, code = scenario.run_device(twin, root, self.devsim)
        if code not in scenario.RUN_ENDING_STATUSES:
            self.fail("the plain twin's devsim run failed", err.decode("utf-8", "replace"))
            return
        ours = [(r.status, r.ending) for r in self.runs]
        theirs = [(r.status, r.ending) for r in runs]
        if ours != theirs:
            self.fail("the plain twin's runs ended %s, these %s" % (theirs, ours))
        skip = []
        if any("mkdosfs" in l for l in open(os.path.join(self.dev, "log", "commands"))):
            start, count = device_map.partition(self.described(), 1)  # another volume id
            skip = [(start * 512, count * 512)]
        other = device_map.device_file(root, self.map, "disk")
        where = scenario.differing_blocks(self.device_file("disk"), other, skip)
        if where:
            self.fail("the image differs from the plain twin's from byte %d on" % where[0])

    def panel(self, e):
        with open(os.path.join(self.dev, "dev", "fb0"), "rb") as f:
            shown = scenario.panel_difference(e, f.read(), scenario.build_version(self.bin))
        if shown:
            self.fail("the panel differs from the expectation at %s" % e.where, shown)

    def card_has(self, e):
        for name in e.args:
            if not os.path.exists(os.path.join(self.device_file("card"), name)):
                self.fail("%s is not on the card" % name)

    def card_lacks(self, e):
        for name in e.args:
            if os.path.lexists(os.path.join(self.device_file("card"), name)):
                self.fail("%s is on the card" % name)


def difference(expected, got, expected_name, got_name):
    """A unified diff that shows line ends, so a missing or extra newline
    is seen."""
    lines = difflib.unified_diff([repr(l) for l in expected.splitlines(True)],
                                 [repr(l) for l in got.splitlines(True)],
                                 expected_name, got_name, lineterm="")
    return "\n".join(lines)


# The one table of this tier's checks: every kind of expectation has a row.
CHECKS = {
    "exits": Tier.exits, "endings": Tier.endings, "transcripts": Tier.transcripts,
    "commands": Tier.log, "echo": Tier.log, "sleeps": Tier.log, "eink": Tier.log,
    "waveform_tool": Tier.log, "waveform_got": Tier.waveform_got, "flag": Tier.flag, "verify": Tier.verify,
    "written": Tier.written, "versions": Tier.versions, "fat_partition1": Tier.fat_partition1,
    "image_unchanged": Tier.image_unchanged,
    "card_has": Tier.card_has, "card_lacks": Tier.card_lacks, "panel": Tier.panel,
    "heals": Tier.heals, "plain_twin": Tier.plain_twin,
}


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    scenario.check_tier_table("sim", CHECKS)
    try:
        s = scenario.load(argv[2])
        if "sim" not in s.tiers:
            raise scenario.ScenarioError("%s: does not run on the sim tier (tiers %s)" %
                                         (argv[2], " ".join(s.tiers)))
        tier = Tier(s, os.path.abspath(argv[1]))
        tier.run()
    except scenario.ScenarioError as e:
        print("scenario: %s" % e, file=sys.stderr)
        return 2
    if tier.failures:
        print("scenario %s: %d check(s) failed (work folder %s)" %
              (s.name, len(tier.failures), tier.work), file=sys.stderr)
        return 1
    print("scenario %s: passed" % s.name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
