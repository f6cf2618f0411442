// The device maker's files: each written whole or refused with its own
// reason, a new device made in a folder beside its place, synced and put in
// place at once, and the card's folder copied in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace devsim {

// Sets *error (when given) to `what`; false.
bool Fail(std::string *error, const std::string &what);

// The file `path` holds `content` alone, with `mode`.
bool WriteFile(const std::filesystem::path &path, const std::string &content, std::string *error,
               mode_t mode = 0644);

// A file of `bytes` bytes, each `fill`, written in pieces (none of it a
// hole): a panel's files are made without holding them in memory whatever
// the panel's size.
bool FillFile(const std::filesystem::path &path, uint64_t bytes, char fill, std::string *error);

// A new folder beside `root`, on its file system, so that it can be renamed
// into place: named ".ROOTWHAT-XXXXXX", with the usual mode.
bool FolderBeside(const std::filesystem::path &root, const char *what, std::filesystem::path *made,
                  std::string *error);

// Each file and folder under `root`, and `root`, synced (their own, not the
// whole file system's).
bool SyncTree(const std::filesystem::path &root, std::string *error);

// Puts the whole new device `made` at `root`, in place of what is there;
// what was there is given back when it cannot.
bool PutInPlace(const std::filesystem::path &made, const std::filesystem::path &root,
                std::string *error);

// The tree `from` copied into `to`, links as what they name, each failure
// with its own reason (the library's copy reports a full disk as an I/O
// error).
bool CopyTree(const std::filesystem::path &from, const std::filesystem::path &to,
              std::string *error);

}  // namespace devsim
