// The simulated platform: a second implementation of platform/os.h that maps
// every absolute path into the device directory named by DEVSIM_ROOT. The
// disk keeps its writes in a volatile cache until they are flushed
// (disk_cache.h); the device directory's fault plan (fault_plan.h) cuts the
// power, corrupts reads or the medium, and says what a cut loses.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Exit status of a process whose power the fault plan cut.
constexpr int kPowerCutStatus = 86;
// Exit status of a process whose device has a fault plan with a mistake in
// it (fault_plan.h): the simulated device did not start.
constexpr int kBadFaultPlanStatus = 87;

// A power-on: ends the previous one in order (its cache written back),
// forgets open descriptors and every cached state, reads DEVSIM_ROOT, the
// fault plan and the partition table afresh. The platform
// calls it by itself on first use; tests call it after changing the device.
void Restart();

// The device directory of the current power-on (resolved), or "" when the
// platform refuses every call because DEVSIM_ROOT names no directory.
std::string Root();

// Device writes (os::write on /dev/mmcblk0 or a partition window) since the
// last power-on.
int DeviceWrites();

// Bytes those writes put into [from, from + length) of the whole disk's
// bytes (a region), since the last power-on; a byte written twice counts
// twice.
uint64_t BytesWritten(uint64_t from, uint64_t length);

// Bytes that reads of the files named by the fault plan's count-reads (and
// rereads-differ) returned, over the process.
uint64_t CountedBytesRead();

// Bytes that device reads took from the medium rather than from the cache,
// since the last power-on: the medium's own read-back. The cache's fills
// of pages that a write covers only in part are not counted.
uint64_t MediumBytesRead();

}  // namespace sim
