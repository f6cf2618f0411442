// The store of the disk cache's pages: bytes come back as they went in on
// either side of its mapping, and room that pages leave is taken again.
#include "sim/cache_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> b(n);
  for (unsigned char &c : b) c = static_cast<unsigned char>(random());
  return b;
}

// Small moves go through the mapping, large ones around it; both must meet
// at the mapping's edges (256 KiB) and agree with each other.
TEST(CacheStoreTest, BytesComeBackAsWrittenOnBothSidesOfTheMapping) {
  sim::CacheStore store;
  ASSERT_TRUE(store.Open());
  const struct {
    uint64_t at;
    size_t bytes;
  } kCases[] = {
      {0, 512},                     // inside the first mapping
      {(256 << 10) - 100, 512},     // across the edge of two mappings, mapped
      {(256 << 10) - 4096, 20000},  // across it, by system calls
      {3u << 20, 1 << 20},          // far beyond what was mapped
      {(3u << 20) + 4096, 512},     // a small write inside a large one
  };
  std::vector<unsigned char> image(5u << 20, 0);
  unsigned seed = 1;
  for (const auto &c : kCases) {
    const std::vector<unsigned char> b = Bytes(c.bytes, seed++);
    ASSERT_TRUE(store.Write(b.data(), b.size(), c.at)) << c.at;
    std::copy(b.begin(), b.end(), image.begin() + static_cast<long>(c.at));
  }
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.at);
    // Read back both small (mapped) and whole (system calls).
    std::vector<unsigned char> got(c.bytes);
    ASSERT_TRUE(store.Read(got.data(), got.size(), c.at));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + static_cast<long>(c.at)));
    unsigned char small[100];
    ASSERT_TRUE(store.Read(small, sizeof small, c.at + c.bytes / 2));
    EXPECT_TRUE(std::equal(small, small + sizeof small,
                           image.begin() + static_cast<long>(c.at + c.bytes / 2)));
  }
}

TEST(CacheStoreTest, FreedRoomIsTakenAgainAndJoinsItsNeighbours) {
  sim::CacheStore store;
  const uint64_t a = store.Take(4096), b = store.Take(8192), c = store.Take(4096);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 4096u);
  EXPECT_EQ(c, 12288u);
  store.Give(a, 4096);
  store.Give(b, 8192);
  // a and b joined: 12 KiB fit where they were, below c.
  EXPECT_EQ(store.Take(12288), 0u);
  EXPECT_EQ(store.Top(), 16384u);
  // Room given back at the top lowers it, however it was split.
  store.Give(8192, 4096);
  store.Give(c, 4096);
  EXPECT_EQ(store.Top(), 8192u);
  // A thousand pages taken and given back one at a time leave it where it was.
  std::vector<uint64_t> pages;
  for (int k = 0; k < 1000; ++k) pages.push_back(store.Take(4096));
  for (size_t k = 0; k < pages.size(); k += 2) store.Give(pages[k], 4096);
  for (size_t k = 1; k < pages.size(); k += 2) store.Give(pages[k], 4096);
  EXPECT_EQ(store.Top(), 8192u);
}

TEST(CacheStoreTest, AnEmptiedStoreHoldsNothingAndServesAgain) {
  sim::CacheStore store;
  ASSERT_TRUE(store.Open());
  const std::vector<unsigned char> b = Bytes(4096, 7);
  store.Take(1 << 20);
  ASSERT_TRUE(store.Write(b.data(), b.size(), 100));
  store.Empty();
  EXPECT_EQ(store.Top(), 0u);
  EXPECT_EQ(store.Take(4096), 0u);
  std::vector<unsigned char> got(4096, 0xEE);
  ASSERT_TRUE(store.Read(got.data(), got.size(), 100));
  EXPECT_EQ(got, std::vector<unsigned char>(4096, 0));
  ASSERT_TRUE(store.Write(b.data(), b.size(), 100));
  ASSERT_TRUE(store.Read(got.data(), got.size(), 100));
  EXPECT_EQ(got, b);
}

}  // namespace
