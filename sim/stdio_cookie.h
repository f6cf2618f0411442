// Streams over simulated block devices: a FILE whose reads, writes and seeks
// are the platform's own, so that they meet the same windows, write count
// and faults as descriptors do.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

// os::fopen of the disk or a partition window; nullptr with errno set (EINVAL
// for a mode that is not r, w or a, with or without +).
FILE *OpenDeviceStream(const char *path, const char *mode);

// A host file that the fault plan names, opened for reading only, its reads
// counted (their bytes, and each read by ReadFails under `device`); with
// `rereadsDiffer` its bytes read inverted once a read has returned its last
// byte (the plan's rereads-differ).
FILE *OpenPlanStream(const std::string &device, const char *host, bool rereadsDiffer);

}  // namespace sim
