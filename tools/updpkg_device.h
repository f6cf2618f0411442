// updpkg's commands that look at a device beside a package. DEVICE is a
// device image file or a devsim device folder (its dev/mmcblk0, with the
// sector count of its sys/block/mmcblk0/size); anything else is refused.
//
//   updpkg plan [--factory] [--json] [--key PUBLIC]... PKG DEVICE
//     What an update with PKG would do to the device, module by module, in
//     the order the updater takes them: write, skip, or wait for the next run,
//     and why. A package that fails the updater's package check (that of an
//     updater built with the --key keys, or with none) ends before any
//     module, with the check's code. Reads the image's version block and OEM record with the
//     product's own store; writes nothing.
//   updpkg verify [--json] PKG DEVICE
//     Whether every module that PKG carries lies on the image exactly as its
//     payload: the tail modules at their regions, the file system at partition
//     2 of the image's own partition table. Prints the first differing byte of
//     each module that differs.
//   updpkg info [--json] DEVICE
//     The device's size, version block, OEM project, serial number and
//     partition table.
//
// Each takes its arguments as the dispatcher passes them: argv[0] is the
// command's own name. They return the process's exit status: 0 on success,
// 1 when the package or device cannot be read, 2 on a usage error, and the
// statuses of tools/updpkg_status.h.
#pragma once

int UpdpkgPlan(int argc, char **argv);
int UpdpkgVerify(int argc, char **argv);
int UpdpkgInfo(int argc, char **argv);
