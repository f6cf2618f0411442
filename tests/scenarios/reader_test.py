#!/usr/bin/env python3
"""The scenario reader, and both tiers through it.

    reader_test.py BIN_DIR SOURCE_DIR

The reader refuses what it cannot read with the file and line; the simulated
tier and the real-kernel tier refuse an unknown directive before they make
or boot anything; the simulated tier compares transcripts and logs byte for
byte, for every run that must happen, past nine runs too.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scenario  # noqa: E402

BIN = SOURCE = None


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path


class ReaderRefuses(unittest.TestCase):
    CASES = [
        # (scenario text, the line named, what the refusal says)
        ("tiers sim\nfrobnicate 1\n", 2, "unknown directive 'frobnicate'"),
        ("tiers sim\n\n# note\nexpect frob\n", 4, "unknown expectation 'frob'"),
        ("tiers sim\nmodule boot 10\n", 2, "module: takes 3 arguments, got 2"),
        ("tiers sim\nmodule boot ten 1\n", 2, "'ten' is not a whole number"),
        ("tiers sim\nruns 0\n", 2, "0 is out of range"),
        ("tiers sim\nexpect commands\n", 2, "takes a block of lines, or the word none"),
        ("tiers sim\nexpect exits 1\n  | 0\n", 2, "takes no block"),
        ("tiers sim\nexpect panel\n", 2, "panel: takes a block of lines"),
        ("tiers vm\nfault-vm card write-error Kernel\n", 2, "is one of: mmc write-error, "),
        ("tiers vm\nfault-vm mmc read-error Kernal\n", 2, "'Kernal' is not one of Boot"),
        ("tiers vm\nfault-vm card gone version-block\n", 2, "'version-block' is not one of"),
        ("tiers vm\nfault-vm mmc write-error serial\n", 2, "'serial' is not one of"),
        ("tiers vm\nbuiltin_memory emmc\n", 2, "builtin_memory: is one of: sd, virtio"),
        ("tiers sim\nmode 0\nmode 1\n", 3, "mode: given twice (first at "),
        ("tiers sim\nexpect versions 1 2 3\n", 2, "takes 8 arguments, got 3"),
        ("tiers sim moon\n", 1, "unknown tier 'moon'"),
        ('tiers sim\ncard_file a "open\n', 2, "a quoted word is not closed"),
        ('tiers sim\ncard_file a "\\q"\n', 2, "unknown escape \\q"),
        ("tiers sim\nexpect endings crashed\n", 2, "unknown ending 'crashed'"),
        ("tiers sim\nexpect written Bot\n", 2, "unknown module 'Bot'"),
        # The longest name updpkg create --project takes is 63 bytes.
        ("tiers sim\noem_module %s 1\n" % ("p" * 64), 2, "longer than 63 bytes"),
        ("  | text\ntiers sim\n", 1, "a block line before any directive"),
        ("tiers sim\nexpect echo\n  |x\n", 3, "a block line is '| TEXT' or a bare '|'"),
        ("tiers sim\ndevice --size \\\n", 2, "the last line ends in a backslash"),
    ]

    def test_each_refusal_names_file_and_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            for text, line, why in self.CASES:
                with self.subTest(text=text):
                    path = write(tmp, "bad.scn", text)
                    with self.assertRaises(scenario.ScenarioError) as e:
                        scenario.load(path)
                    self.assertIn("%s:%d: " % (path, line), str(e.exception))
                    self.assertIn(why, str(e.exception))

    def test_the_vm_tier_runs_only_builds_it_has_a_twin_of(self):
        with tempfile.TemporaryDirectory() as tmp:
            for build in sorted(scenario.VM_BUILDS):
                path = write(tmp, "twin.scn", "tiers sim vm\nupdater %s\n" % build)
                self.assertEqual(scenario.load(path).updater, build)
            for tiers, build in (("sim vm", "updater-sim-key-b"), ("vm", "updater-sim-other")):
                with self.subTest(tiers=tiers, build=build):
                    path = write(tmp, "bad.scn", "tiers %s\nupdater %s\n" % (tiers, build))
                    with self.assertRaisesRegex(scenario.ScenarioError,
                                                "updater %s has no armhf build" % build):
                        scenario.load(path)
            path = write(tmp, "sim.scn", "tiers sim\nupdater updater-sim-key-b\n")
            self.assertEqual(scenario.load(path).updater, "updater-sim-key-b")

    def test_faults_are_made_where_the_tier_can_make_them(self):
        cases = [("tiers sim vm\nfault-vm mmc read-error Kernel\n", "tiers vm only"),
                 ("tiers vm\nfault-vm mmc read-error Kernel\nfault card-removed 1\n",
                  "fault-vm with the simulated device's fault plan"),
                 ("tiers sim\nexpect heals\n", "expect heals without a fault"),
                 ("tiers sim\nbuiltin_memory virtio\n", "builtin_memory is the real kernel's")]
        with tempfile.TemporaryDirectory() as tmp:
            for text, why in cases:
                with self.subTest(text=text):
                    with self.assertRaisesRegex(scenario.ScenarioError, why):
                        scenario.load(write(tmp, "bad.scn", text))
            path = write(tmp, "good.scn", "tiers vm\nfault-vm mmc write-error version-block\n"
                         "expect heals\n")
            self.assertEqual(scenario.load(path).fault_vm, ["mmc", "write-error", "version-block"])
            self.assertEqual(scenario.load(path).builtin_memory, "sd")
            path = write(tmp, "virtio.scn", "tiers sim vm\nbuiltin_memory virtio\n")
            self.assertEqual(scenario.load(path).builtin_memory, "virtio")

    def test_a_scenario_must_say_its_tiers(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "bad.scn", "device --size 1G\n")
            with self.assertRaisesRegex(scenario.ScenarioError, "no tiers directive"):
                scenario.load(path)


class ReaderReads(unittest.TestCase):
    def test_words_blocks_and_continued_lines(self):
        text = ("# comment\n"
                "tiers sim vm\n"
                "device --size 1G \\\n"
                "  --project \"A B\"\n"
                'card_file w.ini "a=1\\r\\n\\tb\\"\\\\"\n'
                "card_file hostile.ini\n"
                "  | x=$(touch y); # not a comment\n"
                "  |\n"
                "  |   indented\n"
                "expect endings \"power cut\" restarted\n"
                "expect commands\n"
                "  | 0\techo 5 > /f\n"
                "expect sleeps none\n")
        with tempfile.TemporaryDirectory() as tmp:
            s = scenario.load(write(tmp, "good.scn", text))
        self.assertEqual(s.tiers, ["sim", "vm"])
        self.assertEqual(s.device, ["--size", "1G", "--project", "A B"])
        self.assertEqual(s.card, [("w.ini", b'a=1\r\n\tb"\\'),
                                  ("hostile.ini", b"x=$(touch y); # not a comment\n\n  indented\n")])
        got = {e.kind: (e.args, e.text) for e in s.expectations}
        self.assertEqual(got["endings"], (["power cut", "restarted"], None))
        self.assertEqual(got["commands"], ([], b"0\techo 5 > /f\n"))
        self.assertEqual(got["sleeps"], (["none"], b""))

    def test_every_scenario_reads(self):
        for name in sorted(os.listdir(HERE)):
            if name.endswith(".scn"):
                with self.subTest(name=name):
                    scenario.load(os.path.join(HERE, name))


class RunLinesRead(unittest.TestCase):
    """devsim run's line of each run, with the build's table of endings."""

    def test_each_line_and_a_stranger(self):
        sys.path.insert(0, os.path.dirname(HERE))
        import run_endings
        endings = run_endings.of_build(BIN)
        self.assertEqual(endings.statuses["success"], 0)
        self.assertEqual(endings.run_statuses, tuple(sorted(endings.statuses.values())))
        cases = [
            ("devsim: run 3: first-stage restart (restarted, exit status 0)",
             (3, "first-stage restart", True, 0, None, None)),
            ("devsim: run 12: failure (ended, exit status 1)",
             (12, "failure", False, 1, None, None)),
            ("devsim: run 1: power cut at device write 40",
             (1, "power cut", None, None, ("device write", 40), None)),
            ("devsim: run 2: power cut at flush 7",
             (2, "power cut", None, None, ("flush", 7), None)),
            ("devsim: run 4: failure: it does not start",
             (4, "failure", None, None, None, "it does not start")),
            ("devsim: no run 3: the package has run to its end", None),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                r = endings.parse(line)
                self.assertEqual(want, r and (r.number, r.ending, r.restarted, r.status, r.cut,
                                             r.unstarted))
        for line in ("devsim: run 1: crashed (ended, exit status 1)",
                     "devsim: run 1: power cut at write 3"):
            with self.subTest(line=line), self.assertRaises(run_endings.UnknownRunLine):
                endings.parse(line)


def run_sim(path, env=None):
    return subprocess.run([sys.executable, os.path.join(HERE, "run.py"), BIN, path],
                          capture_output=True, text=True, env=dict(os.environ, **(env or {})))


class BothTiersRefuse(unittest.TestCase):
    def test_an_unknown_directive_before_anything_is_made(self):
        for line, why in (("frobnicate 1", "unknown directive 'frobnicate'"),
                          ("expect frames 3", "unknown expectation 'frames'")):
            with self.subTest(line=line), tempfile.TemporaryDirectory() as tmp:
                path = write(tmp, "reader_test_unknown.scn",
                             "tiers sim vm\ndevice --size 1G\nexpect exits 1\n%s\n" % line)
                where = "%s:4: %s" % (path, why)
                sim = run_sim(path)
                self.assertEqual(sim.returncode, 2, sim.stderr)
                self.assertIn(where, sim.stderr)
                self.assertFalse(os.path.exists(os.path.join(BIN, "scenarios",
                                                             "reader_test_unknown")))
                # No guest is needed: the reader runs before any boot, so the
                # updater and device tree given here need not exist.
                work = os.path.join(tmp, "vm-work")
                vm = subprocess.run([sys.executable, os.path.join(SOURCE, "tests/vm/vmtest.py"),
                                     "--source", SOURCE, "--work", work,
                                     "--updater", os.path.join(tmp, "no-updater"),
                                     "--dtb", os.path.join(tmp, "no.dtb"), "--host-build", BIN,
                                     "--devsim", os.path.join(BIN, "sim/devsim"),
                                     "--updpkg", os.path.join(BIN, "tools/updpkg"),
                                     "--scenario", path], capture_output=True, text=True)
                self.assertEqual(vm.returncode, 2, vm.stdout + vm.stderr)
                self.assertIn(where, vm.stderr)
                self.assertFalse(os.path.exists(work))


class SimTierIsStrict(unittest.TestCase):
    """A copy of a real scenario, its expected transcripts beside it, spoilt
    one way at a time."""

    def copy(self, tmp, source, name, edit=lambda text: text):
        with open(os.path.join(HERE, source + ".scn")) as f:
            path = write(tmp, name + ".scn", edit(f.read()))
        os.makedirs(os.path.join(tmp, "expected"), exist_ok=True)
        k = 1
        while os.path.exists(os.path.join(HERE, "expected", "%s.%d.out" % (source, k))):
            shutil.copy(os.path.join(HERE, "expected", "%s.%d.out" % (source, k)),
                        os.path.join(tmp, "expected", "%s.%d.out" % (name, k)))
            k += 1
        return path

    def transcript(self, tmp, name, k):
        return os.path.join(tmp, "expected", "%s.%d.out" % (name, k))

    def test_untouched_copy_passes(self):
        with tempfile.TemporaryDirectory() as tmp:
            done = run_sim(self.copy(tmp, "two_stage", "reader_test_two_stage"))
            self.assertEqual(done.returncode, 0, done.stderr)

    def test_spoilt_expectations_fail(self):
        name = "reader_test_chvolt"

        def extra_newline(tmp):
            with open(self.transcript(tmp, name, 1), "ab") as f:
                f.write(b"\n")

        def run_that_never_happens(tmp):
            shutil.copy(self.transcript(tmp, name, 1), self.transcript(tmp, name, 2))

        def no_transcript(tmp):
            os.remove(self.transcript(tmp, name, 1))

        cases = [
            (extra_newline, None, "transcript of run 1 differs"),
            (run_that_never_happens, None, "run 2 did not happen"),
            (no_transcript, None, "run 1 has no expected transcript"),
            (None, lambda t: t.replace("expect commands none", "expect commands\n  |"),
             "log/commands differs"),
            (None, lambda t: t.replace("expect exits 0", "expect exits 1"),
             "exit statuses: expected '1', got '0'"),
            (None, lambda t: t.replace("versions 1 0", "versions 2 0"),
             "versions: expected '2 0 0 0 0 0 0 0', got '1 0 0 0 0 0 0 0'"),
            (None, lambda t: t + "expect flag 1\n", "reboot flag is "),
            (None, lambda t: t + "expect verify ok\n", "updpkg verify: differences, expected ok"),
            (None, lambda t: t + "expect card_lacks chvolt.txt\n", "chvolt.txt is not on the card"),
            (None, lambda t: t + "expect panel\n  | nothing\n", "the panel shows the expectation"),
        ]
        for spoil, edit, why in cases:
            with self.subTest(why=why), tempfile.TemporaryDirectory() as tmp:
                path = self.copy(tmp, "chvolt", name, edit or (lambda t: t))
                if spoil:
                    spoil(tmp)
                done = run_sim(path)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(why, done.stderr)

    def test_update_expected_rewrites_and_drops_stale_runs(self):
        name = "reader_test_update"
        with tempfile.TemporaryDirectory() as tmp:
            path = self.copy(tmp, "chvolt", name)
            with open(self.transcript(tmp, name, 1), "rb") as f:
                good = f.read()
            with open(self.transcript(tmp, name, 1), "wb") as f:
                f.write(b"stale\n")
            shutil.copy(self.transcript(tmp, name, 1), self.transcript(tmp, name, 2))
            done = run_sim(path, {"UPDATE_EXPECTED": "1"})
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(self.transcript(tmp, name, 1), "rb") as f:
                self.assertEqual(f.read(), good)
            self.assertFalse(os.path.exists(self.transcript(tmp, name, 2)))

    def test_runs_past_nine_pair_with_their_transcripts(self):
        # A missing package in normal mode restarts every run while the card
        # stays in: eleven runs.
        name = "reader_test_eleven"
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, name + ".scn",
                         "tiers sim\ndevice --size 1G --project Velmora-6\nno_package\nmode 0\n"
                         "runs 11\nexpect exits%s\nexpect endings%s\nexpect transcripts\n" %
                         (" 1" * 11, " restarted" * 11))
            done = run_sim(path, {"UPDATE_EXPECTED": "1"})
            self.assertEqual(done.returncode, 0, done.stderr)
            work = os.path.join(BIN, "scenarios", name)
            self.assertEqual(sorted(n for n in os.listdir(work) if n.startswith("run-")),
                             ["run-%02d.out" % k for k in range(1, 12)])
            self.assertTrue(os.path.exists(self.transcript(tmp, name, 11)))
            with open(self.transcript(tmp, name, 10), "ab") as f:
                f.write(b"spoilt\n")
            done = run_sim(path)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertIn("transcript of run 10 differs", done.stderr)
            self.assertEqual(done.stderr.count("differs"), 1, done.stderr)


if __name__ == "__main__":
    BIN, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    scenario.device_map.use_build(BIN)
    unittest.main(argv=sys.argv[:1], verbosity=2)
