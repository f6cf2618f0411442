// Exit statuses of updpkg beyond the shared ones of tools/cli.h (0 success,
// 1 error, 2 usage error). plan's statuses name the ending it predicts, with
// the numbers devsim run gives the same ending of a real run.
#pragma once

namespace updpkg_status {

constexpr int kWarned = 3;      // list, check: a warning; verify: a module differs or none is there
constexpr int kFails = 3;       // plan: the update fails
constexpr int kFirstStage = 4;  // plan: the first-stage restart; run again for the rest
constexpr int kWrongPackage = 5;  // plan: the wrong-package restart
constexpr int kVoltage = 6;       // plan on a devsim folder whose card asks for the voltage step

}  // namespace updpkg_status
