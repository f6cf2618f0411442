// Streams over simulated block devices: a FILE whose reads, writes and seeks
// are the platform's own, so that they meet the same windows, write count
// and faults as descriptors do.
#pragma once

#include <cstdio>
#include <string>

namespace sim {

// os::fopen of the disk or a partition window; nullptr with errno set (EINVAL
// for a mode that is not r, w or a, with or without +).
FILE *OpenDeviceStream(const char *path, const char *mode);

// A host file opened for reading only whose reads meet the fault plan: each
// counted by ReadFails under `device`, and with `rereadsDiffer` its bytes
// inverted once a read has returned its last byte.
FILE *OpenFaultyStream(const std::string &device, const char *host, bool rereadsDiffer);

}  // namespace sim
