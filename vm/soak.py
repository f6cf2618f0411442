#!/usr/bin/env python3
"""Boots the real-kernel guest many times side by side and counts stalls.

    vm/soak.py --updater BIN --dtb DTB --updpkg UPDPKG --work DIR [--boots N] [--jobs P]
               [--stall SECONDS] [--heartbeat]

Each boot is the smoke run of the VM tier: a blank 1 GiB card that asks for
a format, no package. The updater writes the partition table, re-reads it,
sleeps, syncs, formats partition 1 and restarts the guest. A boot that has
not ended STALL seconds after it started has its qemu sampled. When qemu
used CPU in 5 s the guest is only slow, and is waited for. When it used
none the guest has stalled: the syscall each qemu thread waits in (with the
main loop's poll timeout), the CPU's registers, the timers' and interrupt
controller's registers (through qemu's monitor) and the last console lines
are kept in DIR/boot-N/stall.txt, and it is ended.

VM_QEMU_EXTRA and VM_KERNEL_EXTRA (see vm/run-guest.sh) reach every boot, to
try a setting before it is made the guest's own.
"""

import concurrent.futures
import os
import shutil
import struct
import sys
import threading
import time

import vmguest

# The CPU, the interrupt controller (distributor: enabled, pending, active;
# CPU interface: control, mask, running and highest pending priority), the
# motherboard's SP804s and the Cortex-A9's private timer (TWD).
PROBES = ["info registers", "xp /2wx 0x1e001100", "xp /2wx 0x1e001200", "xp /2wx 0x1e001300",
          "xp /2wx 0x1e000100", "xp /1wx 0x1e000114", "xp /1wx 0x1e000118",
          "xp /8wx 0x10011000", "xp /8wx 0x10011020", "xp /4wx 0x1e000600"]


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return None


def waits(pid):
    """What each qemu thread is blocked in: the syscall and, for ppoll, its
    timeout as the thread passed it (x86-64 numbers)."""
    out = []
    try:
        tids = sorted(os.listdir("/proc/%d/task" % pid), key=int)
    except OSError:
        return "no threads"
    for tid in tids:
        try:
            name = open("/proc/%d/task/%s/comm" % (pid, tid)).read().strip()
            call = open("/proc/%d/task/%s/syscall" % (pid, tid)).read().split()
        except OSError:
            continue
        line = "thread %s %s: %s" % (tid, name, " ".join(call[:5]))
        if call and call[0] == "271":  # ppoll(fds, nfds, timeout, sigmask)
            where = int(call[3], 16)
            if where == 0:
                line += " (ppoll, no timeout)"
            else:
                try:
                    with open("/proc/%d/mem" % pid, "rb") as mem:
                        mem.seek(where)
                        sec, nsec = struct.unpack("<qq", mem.read(16))
                    line += " (ppoll, timeout %d.%09d s)" % (sec, nsec)
                except (OSError, ValueError) as e:
                    line += " (ppoll, timeout unreadable: %s)" % e
        out.append(line)
    return "\n".join(out)


def boot(n, args, initrd):
    folder = os.path.join(args.work, "boot-%d" % n)
    os.makedirs(folder)
    sd = vmguest.blank_sd(os.path.join(folder, "sd.img"))
    g = vmguest.Guest(initrd, args.dtb, sd, os.path.join(folder, "run"),
                      timeout=args.stall + 60, monitor=True).start()
    started = g.started
    if not g.wait(args.stall):
        note = ["boot %d: not ended after %d s" % (n, args.stall)]
        used = None
        a = cpu_seconds(g.pid)
        time.sleep(5)
        b = cpu_seconds(g.pid)
        if a is not None and b is not None:
            used = b - a
            note.append("qemu %d used %.2f s of CPU in 5 s" % (g.pid, used))
        note.append(waits(g.pid))
        if used is not None and used > 0.1:
            # Only slow: a stalled guest's qemu uses no CPU at all.
            g.wait()
            return n, "slow, ended well" if ended_well(g.collect()) else "slow, failed", \
                time.time() - started
        note.append(g.monitor(PROBES))
        note.append("console, last lines:\n" + "\n".join(g.console_lines()[-25:]))
        with open(os.path.join(folder, "stall.txt"), "w") as f:
            f.write("\n".join(note) + "\n")
        g.monitor(["quit"])
        g.wait()
        g.collect()
        return n, "stall", time.time() - started
    took = time.time() - started
    r = g.collect()
    ok = ended_well(r)
    if not r.ok:
        with open(os.path.join(folder, "boot.log"), "w") as f:
            f.write(r.why + "\n")
    if ok and not args.keep:
        shutil.rmtree(folder)
    return n, "ok" if ok else "failed", took


def ended_well(r):
    """The smoke run's ending: the updater failed (no package) and restarted."""
    return r.ok and r.status == 1 and r.end == "restart"


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def main():
    p = vmguest.script_arguments(__doc__, devsim=False,
                                 work_help="folder for the boots (emptied first)")
    p.add_argument("--boots", type=int, default=200)
    p.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1),
                   help="guests side by side (default: the cores less one)")
    p.add_argument("--stall", type=int, default=120,
                   help="seconds after which a boot that has not ended is a stall")
    p.add_argument("--heartbeat", action="store_true", help="a guest heartbeat on the console")
    p.add_argument("--keep", action="store_true", help="keep the folders of good boots too")
    args = p.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    # The map of the boots' blank cards: the format flag's name, the package.
    dmap = vmguest.device_map(args.updpkg, vmguest.blank_sd(os.path.join(args.work, "blank.img")))
    card = vmguest.format_card(os.path.join(args.work, "card"), dmap)
    initrd = vmguest.initramfs(os.path.join(args.work, "guest.cpio.gz"), args.updater, "0",
                               dmap.package, card, heartbeat=args.heartbeat)

    print("soak: %d boots, %d side by side, stall after %d s; qemu extra %r, kernel extra %r" %
          (args.boots, args.jobs, args.stall, os.environ.get("VM_QEMU_EXTRA", ""),
           os.environ.get("VM_KERNEL_EXTRA", "")), flush=True)
    counts = {"ok": 0, "stall": 0, "failed": 0, "slow, ended well": 0, "slow, failed": 0}
    loads = []
    lock = threading.Lock()
    begun = time.time()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for n, result, took in pool.map(lambda i: boot(i, args, initrd),
                                        range(1, args.boots + 1)):
            with lock:
                counts[result] += 1
                loads.append(loadavg())
            if result != "ok" and result != "slow, ended well":
                print("soak: boot %d %s after %.0f s (see %s)" %
                      (n, result, took, os.path.join(args.work, "boot-%d" % n)), flush=True)
            elif n % 20 == 0:
                print("soak: %d boots done, last %.1f s, load %.1f" % (n, took, loads[-1]),
                      flush=True)
    print("soak: boots %d, ended well %d, stalls %d, other failures %d (slow past %d s but "
          "running: %d, of which failed %d); %.0f s; load average %.1f-%.1f" %
          (args.boots, counts["ok"] + counts["slow, ended well"], counts["stall"],
           counts["failed"] + counts["slow, failed"], args.stall,
           counts["slow, ended well"] + counts["slow, failed"], counts["slow, failed"],
           time.time() - begun, min(loads), max(loads)))
    return 0 if counts["stall"] == 0 and counts["failed"] + counts["slow, failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
