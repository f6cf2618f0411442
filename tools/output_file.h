// The desk tools' outputs: each is built under a hidden name beside its place
// (".NAME.XXXXXX", which "cp card/*" does not take), synced, and renamed into
// place whole, the folder synced after it. SIGINT, SIGTERM or SIGHUP before
// that removes what was begun, and the process then ends with the signal as
// it would have without the tool's handler.
#pragma once

#include <signal.h>

#include <string>

namespace output {

// While one lives, the three signals wait: a temporary output is made and
// remembered, or put in place and forgotten, as one step.
class HoldSignals {
 public:
  HoldSignals();
  ~HoldSignals();
  HoldSignals(const HoldSignals &) = delete;
  HoldSignals &operator=(const HoldSignals &) = delete;

 private:
  sigset_t before_;
  bool held_;
};

// Has `path` (a file or a folder, removed whole) removed if one of the
// signals ends the process before Forget(path). At most four at once;
// false when there is no room or the path is too long.
bool Remember(const std::string &path);
void Forget(const std::string &path);

// Creates the hidden file beside `out` for writing, remembered; returns its
// descriptor and sets *temp, or -1 with *error.
int CreateBeside(const std::string &out, std::string *temp, std::string *error);

// Syncs `fd` and closes it, renames `temp` to `out` and syncs the folder;
// without `replace` an existing `out` is refused. On failure `temp` is removed.
bool PutInPlace(int fd, const std::string &temp, const std::string &out, bool replace,
                std::string *error);

// Removes the hidden file after a failure of the work, and forgets it.
void Discard(int fd, const std::string &temp);

// Syncs the folder that holds `path` (a rename is on the medium only then).
bool SyncFolderOf(const std::string &path, std::string *error);

}  // namespace output
