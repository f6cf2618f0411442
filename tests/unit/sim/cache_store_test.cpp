// The store of the disk cache's pages: bytes come back as last written,
// gathered or not, and room that pages leave is taken again.
#include "sim/cache_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

// Small writes are gathered and reach the file later, large ones at once:
// whichever way each went, reads and the file itself give the bytes of the
// last write to each place, across the gathering buffer's edge (64 KiB).
TEST(CacheStoreTest, BytesComeBackAsLastWrittenWhicheverWayTheyWent) {
  sim::CacheStore store;
  ASSERT_TRUE(store.Open());
  const struct {
    uint64_t at;
    size_t bytes;
  } kCases[] = {
      {0, 512},                     // gathered
      {512, 512},                   // gathered beside it
      {4096, 20000},                // a large write over the gathered ones: it wins
      {4196, 100},                  // a small one inside the large one
      {(64 << 10) - 100, 512},      // across the buffer's edge: gathered anew
      {(64 << 10) - 612, 1024},     // before the gathered ones, over them
      {3u << 20, 1 << 20},          // far beyond
      {(3u << 20) + 4096, 512},     // a small write inside a large one
      {(3u << 20) + 4096, 1 << 20}  // a large write over gathered bytes
  };
  // As long as the last write's end: the file's size.
  std::vector<unsigned char> image((3u << 20) + 4096 + (1u << 20), 0);
  unsigned seed = 1;
  for (const auto &c : kCases) {
    const std::vector<unsigned char> b = Bytes(c.bytes, seed++);
    ASSERT_TRUE(store.Write(b.data(), b.size(), c.at)) << c.at;
    std::copy(b.begin(), b.end(), image.begin() + static_cast<long>(c.at));
  }
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.at);
    std::vector<unsigned char> got(c.bytes);
    ASSERT_TRUE(store.Read(got.data(), got.size(), c.at));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + static_cast<long>(c.at)));
    unsigned char small[100];
    ASSERT_TRUE(store.Read(small, sizeof small, c.at + c.bytes / 2));
    EXPECT_TRUE(std::equal(small, small + sizeof small,
                           image.begin() + static_cast<long>(c.at + c.bytes / 2)));
  }
  // A read around gathered bytes, and those who copy from the file itself,
  // find every byte.
  const unsigned char last[] = {1, 2, 3};
  ASSERT_TRUE(store.Write(last, sizeof last, 700));
  std::copy(last, last + sizeof last, image.begin() + 700);
  std::vector<unsigned char> around(400);
  ASSERT_TRUE(store.Read(around.data(), around.size(), 600));
  EXPECT_TRUE(std::equal(around.begin(), around.end(), image.begin() + 600));
  ASSERT_TRUE(store.Write(last, sizeof last, 900));
  std::copy(last, last + sizeof last, image.begin() + 900);
  std::vector<unsigned char> file(image.size());
  ASSERT_EQ(pread(store.fd(), file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
  EXPECT_TRUE(file == image);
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
