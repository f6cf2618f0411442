"""The one judge of a scenario's expectations (the language: scenario.py),
whichever tier made the runs.

A tier only produces what its runs left, as an object the judge asks:

    left.runs              the runs made (scenario.Run), each with its standard output
    left.log(kind)         the device log an expectation kind names (scenario.LOGS), as
                           bytes in the simulated device's form, or in the form of
                           left.in_part's reduction where the tier shows a part of it
    left.waveform_got(name)  the bytes of the file NAME the waveform tool was given,
                           None when it was given none
    left.flag()            the reboot flag afterwards ("" when never written)
    left.image             the disk image after the runs (a file)
    left.image_before      its SHA-256 before the runs (when image_unchanged is expected)
    left.package           the package on the card
    left.panel()           the framebuffer memory after the last run, None when none was kept
    left.card_names()      the names on the card after the runs
    left.formatted()       whether a run (healing runs too) formatted partition 1
    left.plain_twin()      the runs and image of a device made alike from the package made
                           plain: (runs, image, None) or (None, None, why)
    left.run_healthy(k)    the k-th run without the fault: (scenario.Run, None) or (None, why)
    left.uninterrupted()   an uninterrupted run's image: (path, None) or (None, why)
    left.cannot            {kind: why the tier cannot show it}
    left.in_part           {kind: (what it leaves out, the expectation's text reduced
                           to the part it shows)}

    c = Checks(...)                              the checks made, and their report
    j = Judge(s, left, c, host_build, updpkg, work)
    j.judge(s.expectations)                      every expectation in its order (heals last)
"""

import difflib
import hashlib
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import device_map  # noqa: E402  the one reader of the tools' device map
import panel_text  # noqa: E402  the panel's text, read back from its memory
import scenario  # noqa: E402


class Checks:
    """Collects failed checks; a scenario goes on after one, to show them all.
    Each is reported to `out`, a passed one only when `passed` says so."""

    def __init__(self, out=sys.stdout, passed=True):
        self.out, self.passed = out, passed
        self.failed = []

    def check(self, ok, what, detail=""):
        if ok and self.passed:
            print("ok    " + what, file=self.out, flush=True)
        if not ok:
            print("FAIL  " + what, file=self.out, flush=True)
            if detail:
                print(detail, file=self.out, end="" if detail.endswith("\n") else "\n",
                      flush=True)
            self.failed.append(what)
        return ok

    def same(self, want, got, what, want_name, got_name):
        """Byte for byte; where they differ, a diff that shows line ends."""
        return self.check(want == got, what, "" if want == got else
                          difference(want, got, want_name, got_name))


def difference(expected, got, expected_name, got_name):
    """A unified diff that shows line ends, so a missing or extra newline
    is seen."""
    lines = difflib.unified_diff([repr(l) for l in expected.splitlines(True)],
                                 [repr(l) for l in got.splitlines(True)],
                                 expected_name, got_name, lineterm="")
    return "\n".join(lines)


# ---- transcripts and the panel ---------------------------------------------

def build_version(host_build):
    """The build date and time of the host build, as bytes."""
    with open(os.path.join(host_build, "generated", "build_version.h")) as f:
        text = f.read()
    date = re.search(r'#define UPDATER_BUILD_DATE "(.*)"', text).group(1)
    time = re.search(r'#define UPDATER_BUILD_TIME "(.*)"', text).group(1)
    return date.encode(), time.encode()


# The folder a keyed updater copies the waveform files into: mkdtemp's name.
PRIVATE_FOLDER = re.compile(rb"/update-wf\.[A-Za-z0-9]{6}/")


def as_logged(text):
    """A log or transcript with each private folder named by its template."""
    return PRIVATE_FOLDER.sub(b"/update-wf.XXXXXX/", text)


def as_expected(stdout, version):
    """A run's standard output in the form of its expected transcript, where
    @DATE@ and @TIME@ stand for the build's version."""
    date, time = version
    return as_logged(stdout.replace(date, b"@DATE@").replace(time, b"@TIME@"))


def panel_rows(fb, version):
    """The panel's rows of text in framebuffer memory fb, in the form of an
    expectation's block."""
    date, time = (v.decode() for v in version)
    return [r.replace(date, "@DATE@").replace(time, "@TIME@") for r in panel_text.read(fb)]


def panel_difference(e, fb, version):
    """None when the panel shows expectation e's rows, else what it shows."""
    got = panel_rows(fb, version)
    want = e.text.decode("utf-8").split("\n")[:-1]
    if got == want:
        return None
    return "the panel shows, a row a line:\n" + "".join(("  | " + r if r else "  |") + "\n"
                                                         for r in got)


def expected_transcripts(s):
    """{run number: bytes} of expected/NAME.K.out. Numbers must run 1..K."""
    found = {}
    folder = s.expected_dir
    pattern = re.compile(r"%s\.([1-9]\d*)\.out$" % re.escape(s.name))
    if os.path.isdir(folder):
        for entry in os.listdir(folder):
            m = pattern.match(entry)
            if m:
                with open(os.path.join(folder, entry), "rb") as f:
                    found[int(m.group(1))] = f.read()
    if sorted(found) != list(range(1, len(found) + 1)):
        raise scenario.ScenarioError("%s: the expected transcripts are numbered %s, not 1 to %d" %
                                     (s.path, sorted(found), len(found)))
    return found


def transcript_path(s, k):
    return os.path.join(s.expected_dir, "%s.%d.out" % (s.name, k))


def numbered(prefix, k, total, suffix=""):
    """prefix-K with K zero-padded so that names sort in run order."""
    return "%s-%0*d%s" % (prefix, max(2, len(str(total))), k, suffix)


# ---- disk images -----------------------------------------------------------

def image_digest(path):
    digest = hashlib.sha256()
    for block in chunks(path):
        digest.update(block)
    return digest.hexdigest()


def chunks(path, size=4 << 20):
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


def partition1_bytes(description):
    """(start, length) in bytes of partition 1 of the image's own table, or
    None without one."""
    span = device_map.table_partition(description, 1)
    if span is None:
        return None
    sector = description["map"]["sectorBytes"]
    return span[0] * sector, span[1] * sector


# fsck.fat 4.2 takes busybox mkdosfs's blank (NUL-filled) volume label for a
# fault it would remove; that is the only complaint allowed.
FSCK_NOISE = [r"^fsck\.fat \d", r"^Label '' stored in boot sector is not valid\.$",
              r"^\s*Auto-removing label from boot sector\.$", r"^Leaving filesystem unchanged\.$",
              r"^\S+: \d+ files, \d+/\d+ clusters$", r"^$"]


def sound_fat(c, image, description, work, what):
    """fsck.fat -n on partition 1 of the image's own table."""
    span = partition1_bytes(description) or (0, 0)
    part = os.path.join(work, "p1.img")
    with open(image, "rb") as src, open(part, "wb") as out:
        src.seek(span[0])
        left = span[1]
        while left:
            chunk = src.read(min(left, 1 << 20))
            if not chunk:
                break
            if chunk.count(0) == len(chunk):
                out.seek(len(chunk), os.SEEK_CUR)
            else:
                out.write(chunk)
            left -= len(chunk)
        out.truncate(span[1] - left)
    done = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
    os.remove(part)
    said = (done.stdout + done.stderr).splitlines()
    rest = [l for l in said if not any(re.match(p, l) for p in FSCK_NOISE)]
    ok = done.returncode in (0, 1) and not rest and any("files" in l for l in said)
    return c.check(ok, what, "\n".join(said))


# ---- the judge -------------------------------------------------------------

class Judge:
    """Scenario s's expectations against what a tier's runs left."""

    def __init__(self, s, left, checks, host_build, updpkg, work, rewrite=False):
        self.s, self.left, self.c = s, left, checks
        self.host_build, self.updpkg, self.work = host_build, updpkg, work
        # UPDATE_EXPECTED: the transcripts are written from the runs instead.
        self.rewrite = rewrite
        self.heal_failures = 0  # the failed checks of the healing runs
        self.healed = None  # the healing runs, once made
        self._verify = None
        unknown = sorted((set(left.cannot) | set(left.in_part)) - set(CHECKS))
        if unknown:
            raise SystemExit("judge.py: a tier names unknown expectations %s" % unknown)

    def say(self, what):
        return "%s: %s" % (self.s.name, what)

    def check(self, ok, what, detail=""):
        return self.c.check(ok, self.say(what), detail)

    def judge(self, expectations):
        """Each expectation in its order (heals last, as it runs the device
        on); returns what the tier could not check, as words for a report."""
        not_here = []
        for e in sorted(expectations, key=lambda e: e.kind == "heals"):
            why = self.left.cannot.get(e.kind)
            if why:
                not_here.append("%s (%s)" % (e.kind, why))
                continue
            if e.kind in self.left.in_part:
                not_here.append("%s in part (%s)" % (e.kind, self.left.in_part[e.kind][0]))
            CHECKS[e.kind](self, e)
        return not_here

    def description(self):
        """updpkg info --json of the image as it is now."""
        return device_map.describe(self.updpkg, self.left.image)

    def verify(self):
        """updpkg verify of the package against the image, made once."""
        if self._verify is None:
            self._verify = subprocess.run([self.updpkg, "verify", self.left.package,
                                           self.left.image], capture_output=True, text=True)
            with open(os.path.join(self.work, "verify.out"), "w") as f:
                f.write(self._verify.stdout + self._verify.stderr)
        return self._verify

    # ---- the checks, a kind of expectation each ----

    def exits(self, e):
        got = [r.exit for r in self.left.runs]
        self.check(got == e.args, "exit statuses: expected '%s', got '%s'" %
                   (" ".join(e.args), " ".join(got)))

    def endings(self, e):
        got = [r.ending for r in self.left.runs]
        self.check(got == e.args, "endings: expected '%s', got '%s'" %
                   ("|".join(e.args), "|".join(got)))

    def transcripts(self, e):
        """Each run's standard output against expected/NAME.K.out, for every
        run made and every run expected: a run missing on either side fails."""
        version = build_version(self.host_build)
        expected = expected_transcripts(self.s)
        runs = self.left.runs
        made = {}
        for r in runs:
            if self.check(r.stdout is not None, "run %d left a standard output" % r.number):
                made[r.number] = as_expected(r.stdout, version)
        if self.rewrite:
            os.makedirs(self.s.expected_dir, exist_ok=True)
            for k, text in made.items():
                with open(transcript_path(self.s, k), "wb") as f:
                    f.write(text)
            for k in sorted(set(expected) - set(made)):
                os.remove(transcript_path(self.s, k))
                print("scenario %s: removed the transcript of run %d, which no longer happens" %
                      (self.s.name, k))
            return
        for k in range(1, max([len(runs)] + list(expected)) + 1):
            path = transcript_path(self.s, k)
            if k not in expected:
                self.check(False, "run %d has no expected transcript %s" % (k, path))
            elif k > len(runs):
                self.check(False, "run %d did not happen, but %s expects it" % (k, path))
            elif k in made:
                self.c.same(expected[k], made[k], self.say("transcript of run %d %s %s" % (
                    k, "is" if made[k] == expected[k] else "differs from", path)),
                    path, "run %d" % k)

    def log(self, e):
        name = scenario.LOGS[e.kind]
        want = e.text
        if e.kind in self.left.in_part:
            want = self.left.in_part[e.kind][1](want)
        got = as_logged(self.left.log(e.kind))
        self.c.same(want, got, self.say("%s %s the expectation at %s" % (
            name, "is" if got == want else "differs from", e.where)), "expected", name)

    def waveform_got(self, e):
        for name, text in zip(e.args[::2], e.args[1::2]):
            got = self.left.waveform_got(name)
            self.check(got == text.encode("utf-8"), "the waveform tool was given %s %s, expected %r"
                       % (name, "holding %r" % got if got is not None else "never", text))

    def flag(self, e):
        got = self.left.flag()
        self.check(got == e.args[0], "reboot flag is %r, expected %s" % (got, e.args[0]))

    def verify_ok(self, e):
        done = self.verify()
        ok = done.returncode == 0
        self.check(ok == (e.args[0] == "ok"), "updpkg verify: %s, expected %s" %
                   ("ok" if ok else "differences", "ok" if e.args[0] == "ok" else "differences"),
                   "" if ok or e.args[0] != "ok" else done.stdout + done.stderr)

    def written(self, e):
        out = self.verify().stdout
        for module in e.args:
            self.check(re.search(r"^%s +ok" % module, out, re.M) is not None,
                       "%s holds its payload" % module)

    def versions(self, e):
        got = [str(v["version"]) for v in self.description()["versionBlock"]["entries"]]
        self.check(got == e.args, "versions: expected '%s', got '%s'" %
                   (" ".join(e.args), " ".join(got)))

    def fat_partition1(self, e):
        sound_fat(self.c, self.left.image, self.description(), self.work,
                  self.say("fsck.fat -n finds partition 1 a sound FAT file system"))

    def image_unchanged(self, e):
        after = image_digest(self.left.image)
        self.check(after == self.left.image_before,
                   "the disk image is unchanged: SHA-256 %s before the runs, %s after" %
                   (self.left.image_before, after))

    def panel(self, e):
        fb = self.left.panel()
        shown = panel_difference(e, fb, build_version(self.host_build)) if fb \
            else "no framebuffer was kept"
        self.check(shown is None, "the panel shows the expectation at %s" % e.where, shown or "")

    def card_has(self, e):
        names = self.left.card_names()
        for name in e.args:
            self.check(name in names, "%s is on the card" % name)

    def card_lacks(self, e):
        names = self.left.card_names()
        for name in e.args:
            self.check(name not in names, "%s is not on the card" % name)

    def plain_twin(self, e):
        runs, image, why = self.left.plain_twin()
        if not self.check(runs is not None, "the plain twin made its runs",
                          why or ""):
            return
        ours = [(r.status, r.ending) for r in self.left.runs]
        theirs = [(r.status, r.ending) for r in runs]
        self.check(ours == theirs, "the plain twin's runs ended %s, these %s" % (theirs, ours))
        skip = [partition1_bytes(self.description())] if self.left.formatted() else []
        where = differing_blocks(self.left.image, image, skip)
        self.check(not where, "the image is the plain twin's%s" %
                   (" outside partition 1" if skip else ""),
                   "first differing bytes at %s" % ", ".join(str(w) for w in where[:8]))

    def heals(self, e):
        """Runs without the fault until one prints "The End"; the image must
        then be an uninterrupted run's (outside partition 1 when a run
        formatted it: its volume id)."""
        first = len(self.c.failed)
        self.heal()
        self.heal_failures = len(self.c.failed) - first

    def heal(self):
        self.healed = []
        for k in range(1, scenario.HEALING_RUNS + 1):
            r, why = self.left.run_healthy(k)
            if not self.check(r is not None, "healthy run %d was made" % k, why or ""):
                return
            self.healed.append(r)
            if scenario.THE_END in (r.stdout or b""):
                break
        if not self.check(scenario.THE_END in (self.healed[-1].stdout or b""),
                          "a run without the fault ends with \"The End\" (%d run(s))" %
                          len(self.healed)):
            return
        reference, why = self.left.uninterrupted()
        if not self.check(reference is not None, "an uninterrupted run ends with \"The End\"",
                          why or ""):
            return
        skip = []
        if self.left.formatted():
            skip = [partition1_bytes(self.description())]
        where = differing_blocks(self.left.image, reference, skip)
        self.check(not where, "after %d healthy run(s) the image is an uninterrupted run's%s" %
                   (len(self.healed), " outside partition 1" if skip else ""),
                   "first differing bytes at %s" % ", ".join(str(w) for w in where[:8]))


# The one table of the checks: every kind of expectation has a row.
CHECKS = {
    "exits": Judge.exits, "endings": Judge.endings, "transcripts": Judge.transcripts,
    "commands": Judge.log, "echo": Judge.log, "sleeps": Judge.log, "eink": Judge.log,
    "waveform_tool": Judge.log, "waveform_got": Judge.waveform_got, "flag": Judge.flag,
    "verify": Judge.verify_ok,
    "written": Judge.written, "versions": Judge.versions, "fat_partition1": Judge.fat_partition1,
    "image_unchanged": Judge.image_unchanged, "card_has": Judge.card_has,
    "card_lacks": Judge.card_lacks, "panel": Judge.panel, "heals": Judge.heals,
    "plain_twin": Judge.plain_twin,
}
if set(CHECKS) != set(scenario.EXPECTATIONS):
    raise SystemExit("judge.py: its checks %s are not the expectations %s" %
                     (sorted(CHECKS), sorted(scenario.EXPECTATIONS)))
