// Result codes of the updater's functions: 1 (or 0 where stated) on success,
// else one of these, passed up unchanged by every caller.
#pragma once

constexpr int kOk = 1;

// The target cannot be opened (also: the store's Init with a sector count of
// 0, and a failed open, write, short write or flush of the version block).
constexpr int kErrOpen = -1;

// eink_init: the panel's screen information failed, or it is not a 16-bit
// panel whose mapping fits in an int. (-1 there: no framebuffer, kErrOpen.)
constexpr int kErrScreenInfo = -2;
// eink_init: the framebuffer cannot be mapped.
constexpr int kErrMap = -3;

// RunCmd: the shell could not run the command, twice.
constexpr int kErrCommand = -12;

// The package cannot be opened for reading and writing.
constexpr int kErrPackageOpen = -15;
// A chunk read back differs from the chunk written (or the read-back is
// short, or the device refused the write), or the module read from the
// medium differs from the payload (or could not be flushed to it).
constexpr int kErrDataNotSame = -16;
// The package ended, or its read failed, before the module's length.
constexpr int kErrShortPackage = -17;
// The module is longer than its region (or its length is negative).
constexpr int kErrModuleTooLarge = -18;
// A buffer could not be allocated.
constexpr int kErrNoMemory = -19;
// The module's region lies beyond the device (a sector count that does not
// fit it): writing where the device stands instead would hit byte 0. Also: a
// sector count that is not the device's, from which the tail cannot be found.
constexpr int kErrSeek = -20;
// The package's contents fail their integrity check (also: the writer read
// other bytes than those the manifest vouches for).
constexpr int kErrPackageDamaged = -21;
// The built-in memory's version block, OEM info record or serial number
// cannot be read (its sector cannot be reached, a read fails or is short):
// a device whose records are unknown is not a blank one.
constexpr int kErrInfoUnreadable = -22;
// A normal run would write Boot, and the battery's charge is below the
// build's least, or cannot be read.
constexpr int kErrBatteryLow = -24;
