// Exit statuses of updpkg beyond the shared ones of tools/cli.h (0 success,
// 1 error, 2 usage error). plan's statuses are those of the ending it
// predicts (tools/run_endings.h), the numbers devsim run gives a real run.
#pragma once

namespace updpkg_status {

// list and check: a warning; verify: a module differs or none is there.
constexpr int kWarned = 3;

}  // namespace updpkg_status
