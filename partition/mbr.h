// The partition table of the built-in device.
//
// mbr_main is a small tool with a command line of its own that either dumps
// the four primary entries of a disk's MBR or writes the fixed layout of
// partition/layout.h. The same N always gives the same 512 bytes, so a device
// partitioned before keeps its partitions.
#pragma once

// Options: -r|--read=X, -w|--write=X (the last one decides; none means read),
// -d|--dpt=X (no effect), -f|--file PATH, -s|--size SECTORS; -0, -1 and -2 are
// answered with "error, on opt". A size not above 0x1FFFFF is refused before
// anything is opened. Write mode writes sector 0, syncs and asks the kernel to
// re-read the table (BLKRRPART). Parses argv afresh on every call. Returns 0.
int mbr_main(int argc, char **argv);
