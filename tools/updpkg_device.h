// updpkg's commands that look at a device image beside a package.
//
//   updpkg plan PKG DEVICE_IMAGE [--factory]
//     What an update with PKG would do to the device, module by module, in
//     the order the updater takes them: write, skip, or wait for the next run,
//     and why. Reads the image's version block and OEM record with the
//     product's own store; writes nothing.
//   updpkg verify PKG DEVICE_IMAGE
//     Whether every module that PKG carries lies on the image exactly as its
//     payload: the tail modules at their regions, the file system at partition
//     2 of the image's own partition table. Prints the first differing byte of
//     each module that differs.
//
// Both take their arguments as the dispatcher passes them: argv[0] is the
// command's own name. They return the process's exit status: 0 on success
// (for verify: only when every module matches), 1 when a module differs or
// the package or image cannot be read, 2 on a usage error.
#pragma once

int UpdpkgPlan(int argc, char **argv);
int UpdpkgVerify(int argc, char **argv);
