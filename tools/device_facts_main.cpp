// device_facts FILE: writes the device's facts (tools/device_facts.h) as
// JSON into FILE, for the scripts that read scenarios before a device exists.
#include <cstdio>
#include <string>

#include "tools/device_facts.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: device_facts FILE\n");
    return 2;
  }
  const std::string text = device_facts::All().dump(2) + "\n";
  FILE *out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "device_facts: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
