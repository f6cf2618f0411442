// run_endings_json: the run endings' table (tools/run_endings.h) as JSON, for
// the scripts that read devsim run's lines and statuses.
//
//   run_endings_json OUT.json
#include <cstdio>

#include "tools/run_endings.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: run_endings_json OUT.json\n");
    return 2;
  }
  FILE *out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "{\"endings\": [");
  const char *comma = "";
  for (const RunEndingInfo &e : kRunEndings) {
    // The names are plain words and blanks: nothing in them needs escaping.
    std::fprintf(out, "%s\n  {\"name\": \"%s\", \"status\": %d}", comma, e.name, e.status);
    comma = ",";
  }
  std::fprintf(out, "\n]}\n");
  return std::fclose(out) == 0 ? 0 : 1;
}
