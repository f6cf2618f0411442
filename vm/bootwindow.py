#!/usr/bin/env python3
"""Boot's window on the real kernel: how long the medium may hold part of
the new Boot, a time in which a cut leaves a device that cannot start.

    vm/bootwindow.py --dtb DTB --devsim DEVSIM --updpkg UPDPKG --work DIR
                     [--updater NAME=BIN]... [--runs N] [--boot-kib K]

Each updater (an armhf build, named for the report) runs the first stage of
a normal update of a 1 GiB device holding older firmware, whose package
changes Boot (K KiB) and HardInfo, on the device profile's speeds (the
MMC throttled as vm/bench.py's device profile throttles it). The guest's
kernel traces the run's system calls (tracefs): the window runs from the
first pwrite64 of Boot's bytes, when the first byte of the new Boot is in
the page cache and may be written back, to the return of the fdatasync after
Boot's last byte. Prints one line an updater:

    bootwindow: NAME: Boot K KiB, windows ms A (min B, max C) over N runs, writes W
"""

import os
import re
import statistics
import sys

import vmguest
from vmguest import run

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  the device profile's speeds

TRACE = r"""#!/bin/busybox sh
# The run's writes and flushes, traced by the kernel.
t=/sys/kernel/tracing
[ -e $t/trace ] || mount -t tracefs tracefs $t
events="syscalls/sys_enter_pwrite64 syscalls/sys_exit_pwrite64 syscalls/sys_enter_fdatasync
  syscalls/sys_exit_fdatasync"
case $1 in
start)
  echo 8192 >$t/buffer_size_kb
  for e in $events; do echo 1 >$t/events/$e/enable; done
  echo >$t/trace
  echo 1 >$t/tracing_on ;;
stop)
  echo 0 >$t/tracing_on
  echo "@@VM trace-begin"
  grep -v '^#' $t/trace
  echo "@@VM trace-end" ;;
esac
"""

LINE = re.compile(r"\s(\d+\.\d+): (sys_\w+)\((.*)\)|\s(\d+\.\d+): (sys_\w+) -> (0x[0-9a-f]+)")


def events(console):
    """(seconds, name, arguments or result) of each traced call."""
    out = []
    inside = False
    for line in console:
        if line.startswith("@@VM trace-begin"):
            inside = True
        elif line.startswith("@@VM trace-end"):
            inside = False
        elif inside:
            m = LINE.search(line)
            if m and m.group(1):
                out.append((float(m.group(1)), "enter " + m.group(2), m.group(3)))
            elif m:
                out.append((float(m.group(4)), "exit " + m.group(5), m.group(6)))
    return out


def boot_window(trace, boot_bytes):
    """(seconds, writes) from the first pwrite64 of the run to the return of
    the fdatasync after the pwrite64s that carried Boot's bytes. Boot is the
    first module the run writes (the partition table goes by write). The
    trace cannot tell where a write lands: on 32-bit ARM it reads the
    alignment word before the 64-bit position as the position."""
    start = None
    writes = carried = 0
    for t, name, args in trace:
        if name == "enter sys_pwrite64" and carried < boot_bytes:
            fields = dict(f.split(": ") for f in args.split(", "))
            start = t if start is None else start
            writes += 1
            carried += int(fields["count"], 16)
        elif name == "enter sys_fdatasync" and start is not None and carried != boot_bytes:
            break
        elif name == "exit sys_fdatasync" and start is not None:
            return t - start, writes
    raise SystemExit("bootwindow: the trace shows no %d bytes written, then flushed" % boot_bytes)


def main():
    p = vmguest.script_arguments(__doc__, updater=False, work_help="folder for the runs")
    p.add_argument("--updater", action="append", required=True, metavar="NAME=BIN")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--boot-kib", type=int, default=256)
    a = p.parse_args()
    run(["rm", "-rf", a.work])
    os.makedirs(a.work)
    card = os.path.join(a.work, "card")
    os.makedirs(card)
    modules = os.path.join(a.work, "modules")
    os.makedirs(modules)
    records = []
    for tag, size in (("boot", a.boot_kib * 1024), ("hard", 64 * 1024)):
        path = os.path.join(modules, tag + ".bin")
        with open(path, "wb") as f:
            f.write(vmguest.payload(tag, size))
        records.append("%s=%s:2" % (tag, path))
    vmguest.package(a.updpkg, os.path.join(card, "update.pkg"), records)
    initial = vmguest.sparse_copy(vmguest.older_device(a.work, a.devsim, card),
                                  os.path.join(a.work, "initial.img"))
    dmap = vmguest.device_map(a.updpkg, initial)
    trace = os.path.join(a.work, "trace")
    with open(trace, "w") as f:
        f.write(TRACE)
    os.chmod(trace, 0o755)
    for named in a.updater:
        name, updater = named.split("=", 1)
        initrd = vmguest.initramfs(os.path.join(a.work, "guest-%s.cpio.gz" % name), updater, "0",
                                   dmap.package, card, env={"VM_NO_REBOOT": "1"},
                                   hold_open=True, add=[(trace, "/vm/trace")])
        windows = []
        for k in range(1, a.runs + 1):
            folder = os.path.join(a.work, "%s-%d" % (name, k))
            sd = vmguest.sparse_copy(initial, folder + ".img")
            r = vmguest.Guest(initrd, a.dtb, sd, folder, timeout=300,
                              sd_options=bench.DEVICE_SPEEDS["mmc"]).run()
            if not r.ok:
                raise SystemExit("bootwindow: %s run %d: %s" % (name, k, r.why))
            window, writes = boot_window(events(vmguest.lines_of(r.path("console.log"))),
                                         a.boot_kib * 1024)
            windows.append(window)
        print("bootwindow: %s: Boot %d KiB, windows ms %.1f (min %.1f, max %.1f) over %d runs, "
              "writes %d" % (name, a.boot_kib, 1000 * statistics.median(windows),
                             1000 * min(windows), 1000 * max(windows), len(windows), writes),
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
