"""The endings of the updater's runs as devsim run names them, and its line
for each run, for every script that drives devsim.

The endings and their exit statuses are the tools' table (tools/run_endings.h),
read from the file the build makes of it, BIN_DIR/generated/run_endings.json:

    endings = run_endings.of_build(bin_dir)
    endings.statuses         {name: the exit status devsim run gives it}
    endings.run_statuses     the statuses devsim run exits with once it made a
                             run (the last one's ending); 1 and 2 are its own errors
    endings.runs(stdout)     the Run of each of devsim run's lines

devsim run prints one line for each run it made, or could not make:

    devsim: run N: ENDING (restarted|ended, exit status S)
    devsim: run N: ENDING at device write K     (a power cut, at write K or
    devsim: run N: ENDING at flush K             at flush K)
    devsim: run N: ENDING: WHY                  (the device did not start)
"""

import json
import os
import re

PREFIX = "devsim: run "


class UnknownRunLine(Exception):
    """A line that starts as devsim run's line of a run but is none."""


class Run:
    """One run as devsim run's line tells it."""

    def __init__(self, number, ending, restarted=None, status=None, cut=None, unstarted=None):
        self.number = number
        self.ending = ending  # the table's name of its ending
        self.restarted = restarted  # None when the updater did not end by itself
        self.status = status  # the updater's exit status, None when it did not end by itself
        self.cut = cut  # a power cut's place: ("device write" or "flush", K)
        self.unstarted = unstarted  # why the device did not start, so that no run was made


class Endings:
    def __init__(self, table):
        self.statuses = {e["name"]: e["status"] for e in table}
        self.run_statuses = tuple(sorted(self.statuses.values()))
        names = "|".join(re.escape(n) for n in sorted(self.statuses, key=len, reverse=True))
        self.line = re.compile(r"^%s(\d+): (%s)(?: \((restarted|ended), exit status (\d+)\)|"
                               r" at (device write|flush) (\d+)|: (.+))$" %
                               (re.escape(PREFIX), names))

    def parse(self, line):
        """The Run of one of devsim run's lines, None for any other line."""
        if not line.startswith(PREFIX):
            return None
        m = self.line.match(line)
        if not m:
            raise UnknownRunLine(line)
        number, ending = int(m.group(1)), m.group(2)
        if m.group(5):
            return Run(number, ending, cut=(m.group(5), int(m.group(6))))
        if m.group(7):
            return Run(number, ending, unstarted=m.group(7))
        return Run(number, ending, m.group(3) == "restarted", int(m.group(4)))

    def runs(self, stdout):
        """The runs devsim run's standard output (bytes or text) tells, in order."""
        if isinstance(stdout, bytes):
            stdout = stdout.decode("utf-8", "replace")
        return [r for r in (self.parse(l) for l in stdout.split("\n")) if r is not None]


def of_build(bin_dir):
    """The endings of the build in BIN_DIR."""
    path = os.path.join(bin_dir, "generated", "run_endings.json")
    with open(path) as f:
        return Endings(json.load(f)["endings"])


def of_devsim(devsim):
    """The endings of the build that holds devsim (BIN_DIR/sim/devsim)."""
    return of_build(os.path.dirname(os.path.dirname(os.path.abspath(devsim))))
