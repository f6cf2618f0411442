#include "updater/shell.h"

#include <sys/wait.h>

#include <cstdio>

#include "platform/os.h"

// The shell could not be started, or it could not run the command at all.
static bool ShellFailed(int status) {
  return status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

int RunCmd(const char *command) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int status = os::system(command);
    if (!ShellFailed(status)) return status;
    os::sleep(1);
  }
  return kErrCommand;
}

bool HasReboot() {
  unsigned char flag = 0;
  const int fd = os::open(kRebootFlagFile, O_RDONLY);
  if (fd >= 0) {
    if (os::read(fd, &flag, 1) != 1) flag = 0;
    os::close(fd);
  }
  printf("reboot flag = %c \n", flag);
  return flag == '1';
}
