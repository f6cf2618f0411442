#include "storage/modules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace {

// Positions from the device's size alone; the second column is what the
// 32-bit arithmetic gives up to 4 GiB, and the true tail beyond.
struct PositionCase {
  const char *device;
  uint32_t sectors;
  uint64_t versionBlock;
  uint64_t bootRegion;
  uint64_t logoRegion;
};
void PrintTo(const PositionCase &c, std::ostream *os) { *os << c.device; }

class PositionTest : public ::testing::TestWithParam<PositionCase> {};

TEST_P(PositionTest, CountsBackFromTheEnd) {
  const PositionCase &c = GetParam();
  EXPECT_EQ(SectorBeforeEnd(c.sectors, kVersionBlockSectorsBeforeEnd), c.versionBlock);
  EXPECT_EQ(RegionStart(c.sectors, kModules[kSlotBoot].distance), c.bootRegion);
  EXPECT_EQ(RegionStart(c.sectors, kModules[kSlotLogo].distance), c.logoRegion);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PositionTest,
    ::testing::Values(PositionCase{"1GiB", 2097152, 1072690688ull, 1073454080ull, 1049620480ull},
                      // S * 512 wraps to 0 in 32 bits; the differences still come out right.
                      PositionCase{"4GiB", 8388608, 4293916160ull, 4294679552ull, 4270845952ull},
                      // Beyond 4 GiB the tail is at the device's true end.
                      PositionCase{"8GiB", 16777216, 8588883456ull, 8589646848ull, 8565813248ull}),
    [](const ::testing::TestParamInfo<PositionCase> &info) { return info.param.device; });

// Region of a tail module, in bytes before the end: [distance - length, distance).
struct Span {
  uint64_t from;  // nearest to the end
  uint64_t to;
};

TEST(ModuleTable, TailRegionsAndRecordsTileWithoutOverlap) {
  std::vector<Span> spans;
  for (const ModuleInfo &m : kModules) {
    if (m.slot == kSlotFileSystem) continue;
    ASSERT_GT(m.regionLength, 0u) << m.name;
    ASSERT_LE(m.regionLength, m.distance) << m.name;
    spans.push_back({m.distance - m.regionLength, m.distance});
  }
  for (uint32_t n : {kVersionBlockSectorsBeforeEnd, kSerialSectorsBeforeEnd}) {
    spans.push_back({(n - 1) * uint64_t{kSectorSize}, n * uint64_t{kSectorSize}});
  }
  uint64_t covered = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    covered += spans[i].to - spans[i].from;
    for (size_t j = i + 1; j < spans.size(); ++j) {
      EXPECT_TRUE(spans[i].to <= spans[j].from || spans[j].to <= spans[i].from)
          << "spans " << i << " and " << j << " overlap";
    }
  }
  // Everything from the Logo region's start to the last sector, no gaps.
  EXPECT_EQ(covered, uint64_t{kTailSectors} * kSectorSize);
  EXPECT_EQ(kModules[kSlotLogo].distance, kTailSectors * kSectorSize);
  // The OEM info record opens the OEMInfo region.
  EXPECT_EQ(kOEMInfoSectorsBeforeEnd * kSectorSize, kModules[kSlotOEMInfo].distance);
}

TEST(ModuleTable, TagsMatchOnTheirOwnBytes) {
  struct Case {
    const char word[4];
    const ModuleInfo *expected;
  };
  const Case cases[] = {
      {{'b', 'o', 'o', 't'}, &kModules[kSlotBoot]},
      {{'k', 'n', 'X', 'Y'}, &kModules[kSlotKernel]},
      {{'f', 's', 0, 0}, &kModules[kSlotFileSystem]},
      {{'o', 'e', 'm', '!'}, &kModules[kSlotOEMInfo]},
      {{'b', 'o', 'o', 0}, nullptr},
      {{'h', 'a', 'r', 'D'}, nullptr},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(MatchTag(c.word), c.expected) << std::string(c.word, 4);
  }
}

}  // namespace
