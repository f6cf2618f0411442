// The device's shell.
#include "sim/shell.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/disk_cache.h"
#include "sim/fault_plan.h"
#include "sim/logs.h"
#include "sim/root.h"

namespace sim {

namespace {

// Replaces each word that begins with "/" by its place in the root. False
// when a word would leave the root.
bool MapCommand(const std::string &command, std::string *out) {
  out->clear();
  for (size_t i = 0; i < command.size();) {
    const bool wordStart = i == 0 || command[i - 1] == ' ' || command[i - 1] == '\t';
    if (wordStart && command[i] == '/') {
      size_t end = i;
      while (end < command.size() && command[end] != ' ' && command[end] != '\t') ++end;
      const std::string word = command.substr(i, end - i);
      if (HasDotDot(word.c_str())) return false;
      // The command's tool opens the file it names.
      std::string device, host;
      if (Resolve(word.c_str(), &device, &host) && CountOpen(device, &host)) {
        *out += host;
      } else {
        *out += RootPath() + word;
      }
      i = end;
    } else {
      *out += command[i++];
    }
  }
  return true;
}

// "echo V > FILE": V and FILE single words, single spaces.
bool ParseEcho(const std::string &command, std::string *value, std::string *file) {
  if (command.compare(0, 5, "echo ") != 0) return false;
  const size_t space = command.find(' ', 5);
  if (space == std::string::npos || space == 5) return false;
  if (command.compare(space, 3, " > ") != 0) return false;
  *value = command.substr(5, space - 5);
  *file = command.substr(space + 3);
  return !file->empty() && file->find_first_of(" \t") == std::string::npos &&
         value->find_first_of("\t") == std::string::npos;
}

// Exit status 1, as a shell reports a failed redirection.
constexpr int kRedirectionFailed = 1 << 8;

int Echo(const std::string &value, const std::string &file) {
  std::string device, host;
  if (!Resolve(file.c_str(), &device, &host)) return kRedirectionFailed;
  if (!ReplaceHostFile(host, value + "\n")) return kRedirectionFailed;
  Log("echo", file + " " + value);
  return 0;
}

void SetOrUnset(const char *name, const std::string &value, bool had) {
  if (had) {
    ::setenv(name, value.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Whether the host's shell could meet a restart tool of the host's own in
// `mapped`: a word of it (split at blanks and shell syntax) named like one,
// unless it is a file in the root. A busybox sh that prefers its applets
// runs such a name whatever the PATH, so the name itself is refused.
bool NamesAHostRestart(const std::string &mapped) {
  const std::string root = RootPath() + "/";
  size_t start = 0;
  for (size_t i = 0; i <= mapped.size(); ++i) {
    if (i < mapped.size() && std::strchr(" \t\n;&|()`$<>'\"{}\\", mapped[i]) == nullptr) continue;
    const std::string word = mapped.substr(start, i - start);
    start = i + 1;
    if (word.compare(0, root.size(), root) == 0 && !HasDotDot(word.c_str())) continue;
    const std::string name = word.substr(word.rfind('/') + 1);
    for (const char *tool : {"reboot", "poweroff", "halt", "shutdown", "init", "telinit",
                             "systemctl", "kexec", "busybox"}) {
      if (name == tool) return true;
    }
  }
  return false;
}

int RunShell(const std::string &command) {
  std::string mapped;
  if (!MapCommand(command, &mapped)) return -1;
  if (NamesAHostRestart(mapped)) {
    errno = EPERM;
    return -1;
  }
  const char *oldPath = std::getenv("PATH");
  const char *oldRoot = std::getenv("DEVSIM_ROOT");
  const bool hadPath = oldPath != nullptr, hadRoot = oldRoot != nullptr;
  const std::string savedPath = hadPath ? oldPath : "", savedRoot = hadRoot ? oldRoot : "";
  const std::string root = RootPath();
  std::string path = root + "/bin:" + root + "/sbin";
  if (hadPath) path += ":" + savedPath;
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("DEVSIM_ROOT", root.c_str(), 1);
  // The command's output follows what the program printed before it.
  std::fflush(stdout);
  const int status = ::system(mapped.c_str());
  // The command may have written the image itself (mkdosfs does).
  MediumChanged();
  SetOrUnset("PATH", savedPath, hadPath);
  SetOrUnset("DEVSIM_ROOT", savedRoot, hadRoot);
  return status;
}

int ExitStatusOf(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace

int RunCommand(const char *command) {
  if (RootPath().empty() || command == nullptr) {
    errno = ENOENT;
    return -1;
  }
  const std::string line = command;
  int status;
  std::string value, file;
  if (line == "reboot") {
    // The host is never restarted; devsim run starts the next run instead.
    WriteRootFile("devsim/reboot-requested", "", false);
    status = 0;
  } else if (ParseEcho(line, &value, &file)) {
    status = Echo(value, file);
  } else {
    status = RunShell(line);
  }
  Log("commands", std::to_string(ExitStatusOf(status)) + "\t" + line);
  Event("system " + line);
  return status;
}

}  // namespace sim
