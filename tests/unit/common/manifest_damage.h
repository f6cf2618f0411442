// The damaged forms of one package with a manifest, each with the words
// that the check's line must name: for the check's own test and for the
// update's, which must write nothing for any of them.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/common/package_builder.h"

struct DamageCase {
  const char *name;
  std::function<void(std::string &)> damage;  // applied to BuildPackage(DamageRecords())
  const char *reason;                         // part of the one line that names the failure
};

inline void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

// Boot, Kernel and FileSystem records; the file system is longer than one of
// the check's blocks.
const std::vector<TestRecord> &DamageRecords();

const std::vector<DamageCase> &ManifestDamageCases();
