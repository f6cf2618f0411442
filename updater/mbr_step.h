// The repartitioning step of a run, beside the run it belongs to: the
// partition table tool (partition/mbr.h) on the built-in device, then the
// format of partition 1 where the run asks for it.
#pragma once

// mbr_main -f /dev/mmcblk0 -s g_mmcblk -w,
// 1 s of sleep before and after a sync, then, in factory mode or when
// kFormatFlagFile exists, "/sbin/mkdosfs -F 32 /dev/mmcblk0p1" through RunCmd.
// The flag file is left in place. Given `mayFormat`, the flag file's request
// is honoured only when it returns true for its path (a build with keys asks
// whether the signed manifest vouches for it). Returns 1.
int MBR(int factoryMode, bool (*mayFormat)(const char *flagFile) = nullptr);
