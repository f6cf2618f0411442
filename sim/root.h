// The device directory: where the simulated device keeps its files, and how
// a device path maps into it without ever leading out.
#pragma once

#include <string>

namespace sim {

// Resolves DEVSIM_ROOT afresh; the root stays "" (every call refused) when it
// names no directory, or names "/". Empties the device's tmpfs (dev/shm).
void PowerOnRoot();

// The resolved root of this power-on, or "".
const std::string &RootPath();

// Maps an absolute device path into the root. `device` receives the path in
// its plain form ("/dev//mmcblk0" -> "/dev/mmcblk0"), `host` its place under
// the root. False with errno set: ENOENT without a root, EACCES for a
// relative path, a ".." or a link that leads out of the root.
bool Resolve(const char *path, std::string *device, std::string *host);

// True when a path has a ".." component.
bool HasDotDot(const char *path);

// Whole content of a host file; "" when it cannot be read.
std::string ReadSmallFile(const std::string &hostPath);

// Replaces a host file's content (made when missing). False when it cannot
// be opened or written whole.
bool ReplaceHostFile(const std::string &hostPath, const std::string &content);

// Writes a file of the device directory's own (logs, markers), relative to
// the root, its folder made when missing. Does nothing without a root.
void WriteRootFile(const std::string &rel, const std::string &content, bool append);

}  // namespace sim
