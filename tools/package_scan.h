// A package walked by the reader's own rules (tag table, 4-byte steps over
// unmatched words, a negative size or the 32-bit limit ends the scan), but
// keeping every record and every oddity, which the reader does not. updpkg
// list shows it; plan and check take their warnings from it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/modules.h"

namespace package_scan {

struct Record {
  int64_t tagAt;  // file offset of the tag word
  const ModuleInfo *module;
  unsigned char word[4];
  int32_t version;
  int32_t size;
  int32_t readerOffset;  // the payload offset the reader notes
  bool complete;         // version and size both in the file
  int64_t present;       // payload bytes the file holds (0 to size)
  // OEMInfo only: the project name at byte 4 of the payload, and whether the
  // payload holds a whole record with a NUL in its name field.
  std::string project;
};

struct Listing {
  int64_t fileSize = 0;
  int32_t extraLength = 0;
  std::vector<Record> records;
  std::vector<std::string> warnings;
};

// The file must be a regular file (its size is the end of the package).
bool Scan(FILE *package, Listing *listing);

// The byte limit of a module's region: its tail region, or partition 2 as
// the repartitioning step of every run lays it out, whatever the device held.
uint64_t RegionLimit(const ModuleInfo &module);

// What is wrong with an OEM info payload of `size` bytes whose first
// min(size, 68) bytes are `head`: shorter than the record, no NUL in its
// name field. Empty when nothing is.
std::vector<std::string> OEMWarnings(const unsigned char *head, int64_t size);

// The project name at byte 4 of OEM info data of `size` bytes: up to its
// first NUL, the end of its field or the end of the data.
std::string OEMProject(const unsigned char *data, int64_t size);

// A tag word as text: up to its first NUL, other unprintable bytes as \xNN.
std::string ShowWord(const unsigned char *word);

}  // namespace package_scan
