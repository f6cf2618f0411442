// Exit statuses of updpkg beyond the shared ones of tools/cli.h: 0 success,
// 1 trouble reading or writing (a missing or unreadable file, a folder where
// a file belongs, no space, an OUT that exists or is an input, what create
// refuses without --force), 2 a usage error. plan's statuses are those of
// the ending it predicts (tools/run_endings.h), the numbers devsim run gives
// a real run. The overview's table (tools/updpkg.cpp) says them all.
#pragma once

namespace updpkg_status {

// A finding about the input, the same in every command: a package damaged or
// cut short, without the manifest that vouches for it, not signed by a given
// key (or signed and no key given to check it), a card file that is not the
// one it lists, a device that differs from it; list's warnings.
constexpr int kFinding = 3;

}  // namespace updpkg_status
