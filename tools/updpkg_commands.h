// updpkg's commands, one file each, each its whole description (tools/cli.h):
// name, operands, help, options and the function that runs it. The table of
// tools/updpkg.cpp lists them; the dispatcher makes the overview from them.
//
// It knows the modules only through the product's module table and reads
// packages with the product's own reader, so that what it shows is what the
// updater will see. DEVICE is a device image file or a devsim device folder
// (its dev/mmcblk0, with the sector count of its sys/block/mmcblk0/size).
#pragma once

#include "tools/cli.h"

namespace updpkg {

extern const cli::Command kCreate;   // updpkg_create.cpp: a package from module files
extern const cli::Command kList;     // updpkg_list.cpp: a package's records
extern const cli::Command kExtract;  // updpkg_extract.cpp: one payload
extern const cli::Command kPlan;     // updpkg_plan.cpp: what an update would do
extern const cli::Command kVerify;   // updpkg_verify.cpp: whether a device holds a package
extern const cli::Command kInfo;     // updpkg_info.cpp: what a device records
extern const cli::Command kCheck;    // updpkg_check.cpp: a package's manifest and signature
extern const cli::Command kSign;     // updpkg_sign.cpp: a package's manifest signed anew
extern const cli::Command kKeygen;   // updpkg_keygen.cpp: a key pair

}  // namespace updpkg
