// A stand-in for the updater that devsim runs: prints the end of the
// updater's banner (mode "silent": nothing) and its arguments, makes one refresh and, as its
// mode asks, writes the disk, restarts, or ends as a normal-mode success does.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/os.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "silent") == 0) return 1;
  std::printf("\n------------\n\nfactoryMode : %s\n%s %s %s\n", argv[1], argv[0], argv[1], argv[2]);
  const int fb = os::open("/dev/fb0", O_RDWR);
  int32_t area[5] = {1, 2, 3, 4, 0};
  os::ioctl(fb, 260, area);
  if (std::strcmp(argv[1], "write") == 0) {
    const int disk = os::open("/dev/mmcblk0", O_RDWR);
    os::write(disk, "x", 1);
  }
  if (std::strcmp(argv[1], "success") == 0) {
    std::printf("------               The End         ---------\n");
    std::fflush(stdout);
    os::system("reboot");
    return 1;
  }
  if (std::strcmp(argv[1], "reboot") == 0) {
    std::fflush(stdout);
    os::system("reboot");
    return 0;
  }
  return 3;
}
