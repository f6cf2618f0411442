// The verified module writer on the simulated device. Cases that read the
// panel open it on the simulated framebuffer. The file system's percentages
// depend on process-wide state: each case runs in its own process (CTest).
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdio.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "display/display.h"
#include "display/eink.h"
#include "partition/layout.h"
#include "platform/os.h"
#include "sim/sim.h"
#include "storage/block_frames.h"
#include "storage/builtin_info.h"
#include "tests/unit/common/sim_fixture.h"

namespace {

constexpr uint32_t kSectors = 2097152;  // 1 GiB
constexpr uint64_t kEnd = uint64_t{kSectors} * 512;
constexpr uint64_t kKernelAt = kEnd - 0x1501000;  // 1051717632
// Partition 2 as the run lays it out.
constexpr uint64_t kPart2Start = PartitionLayout(kSectors).part[1].first;
constexpr uint64_t kPart2Sectors = PartitionLayout(kSectors).part[1].count;
constexpr int kFsChunk = 0x40000;

// Bytes that differ from chunk to chunk, so that a chunk written at the wrong
// place cannot pass for the right one.
char PatternByte(uint64_t i) { return static_cast<char>((i * 7 + i / 509 + 1) & 0xFF); }
std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = PatternByte(i);
  return bytes;
}

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File PackageOf(const std::string &bytes) {
  FILE *f = tmpfile();
  if (f != nullptr && !bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  if (f != nullptr) rewind(f);
  return File(f);
}

// A package of `size` pattern bytes that are made as they are read, so that
// a large file system needs no file of its size.
File GeneratedPackage(uint64_t size) {
  struct Source {
    uint64_t pos;
    uint64_t size;
  };
  cookie_io_functions_t io = {};
  io.read = [](void *cookie, char *buf, size_t n) -> ssize_t {
    Source *s = static_cast<Source *>(cookie);
    size_t k = 0;
    for (; k < n && s->pos < s->size; ++k) buf[k] = PatternByte(s->pos++);
    return static_cast<ssize_t>(k);
  };
  // The writer reads the payload a second time for the medium's check.
  io.seek = [](void *cookie, off64_t *offset, int whence) -> int {
    Source *s = static_cast<Source *>(cookie);
    const int64_t from = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? int64_t(s->pos)
                                              : int64_t(s->size);
    if (from + *offset < 0) return -1;
    s->pos = static_cast<uint64_t>(from + *offset);
    *offset = static_cast<off64_t>(s->pos);
    return 0;
  };
  io.close = [](void *cookie) -> int {
    delete static_cast<Source *>(cookie);
    return 0;
  };
  return File(fopencookie(new Source{0, size}, "r", io));
}

std::string Mbr(uint64_t p2Start, uint64_t p2Sectors) {
  std::string mbr(512, '\0');
  auto put32 = [&](size_t at, uint64_t v) {
    for (int i = 0; i < 4; ++i) mbr[at + i] = static_cast<char>(v >> (8 * i));
  };
  mbr[462 + 4] = static_cast<char>(0x83);
  put32(462 + 8, p2Start);
  put32(462 + 12, p2Sectors);
  mbr[510] = static_cast<char>(0x55);
  mbr[511] = static_cast<char>(0xAA);
  return mbr;
}

class WriterTest : public SimDeviceTest {
 protected:
  devsim::DeviceOptions Options() override {
    devsim::DeviceOptions o;
    o.sectors = kSectors;
    return o;
  }
  void SetUp() override {
    SimDeviceTest::SetUp();
    WriteImage(0, Mbr(kPart2Start, kPart2Sectors));
    sim::Restart();  // the simulated kernel reads the table
    CapturedStdout([&] { store_.Init(kSectors); });
  }
  void Faults(const std::string &plan) {
    WriteFile("/faults", plan);
    sim::Restart();
  }
  BuiltinInfoGetter store_;
};

TEST_F(WriterTest, KernelOfAMillionBytesIs1953ChunksAnd64Bytes) {
  const std::string payload = Pattern(1000000);
  File package = PackageOf(std::string(100, 'H') + payload + "TAIL");
  fseek(package.get(), 100, SEEK_SET);
  WriteImage(kKernelAt + 1000000, "\x5A");
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store_.UpdateKernel(package.get(), 1000000); }),
            "open  /dev/mmcblk0\nlseek ret = 1051717632 \noffset = 22024192\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(sim::DeviceWrites(), 1954);
  EXPECT_TRUE(ReadImage(kKernelAt, 1000000) == payload);
  EXPECT_EQ(ReadImage(kKernelAt + 1000000, 1), "\x5A") << "the remainder is not padded";
  EXPECT_EQ(ftell(package.get()), 100 + 1000000);
}

// Every wrapper writes its own region: the distances are those of the tail map.
struct WrapperCase {
  const char *name;
  int (BuiltinInfoGetter::*update)(FILE *, int);
  uint32_t distance;
};
void PrintTo(const WrapperCase &c, std::ostream *os) { *os << c.name; }

class WrapperTest : public WriterTest, public ::testing::WithParamInterface<WrapperCase> {};

TEST_P(WrapperTest, WritesAtItsDistanceFromTheEnd) {
  const WrapperCase &c = GetParam();
  const uint64_t at = kEnd - c.distance;
  const std::string payload = Pattern(700);
  File package = PackageOf(payload);
  WriteImage(at - 1, "\x5A");
  int rc = 0;
  const std::string log = CapturedStdout([&] { rc = (store_.*c.update)(package.get(), 700); });
  EXPECT_EQ(log, "open  /dev/mmcblk0\nlseek ret = " + std::to_string(at) +
                     " \noffset = " + std::to_string(c.distance) + "\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(ReadImage(at - 1, 701), "\x5A" + payload);
  // A chunk and the remainder; Boot in one write, flushed at once.
  EXPECT_EQ(sim::DeviceWrites(), c.distance == 0x46400 ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Tail, WrapperTest,
    ::testing::Values(WrapperCase{"Boot", &BuiltinInfoGetter::UpdateBoot, 0x46400},
                      WrapperCase{"HardInfo", &BuiltinInfoGetter::UpdateHardInfo, 0x100800},
                      WrapperCase{"OEMInfo", &BuiltinInfoGetter::UpdateOEMInfo, 0x101000},
                      WrapperCase{"RecKernel", &BuiltinInfoGetter::UpdateRecKernel, 0x501000},
                      WrapperCase{"RecFileSystem", &BuiltinInfoGetter::UpdateRecFileSystem,
                                  0xF01000},
                      WrapperCase{"Kernel", &BuiltinInfoGetter::UpdateKernel, 0x1501000},
                      WrapperCase{"Logo", &BuiltinInfoGetter::UpdateLogo, 0x1701000}),
    [](const ::testing::TestParamInfo<WrapperCase> &info) { return info.param.name; });

TEST_F(WriterTest, FileSystemGoesToByteZeroOfPartitionTwoWithoutASeekLine) {
  const std::string payload = Pattern(kFsChunk + 100);
  File package = PackageOf(payload);
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store_.UpdateFileSystem(package.get(), kFsChunk + 100); }),
            "open  /dev/mmcblk0p2\noffset = 0\n");
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(ReadImage(kPart2Start * 512, payload.size()) == payload);
  EXPECT_EQ(sim::DeviceWrites(), 2);
}

TEST_F(WriterTest, LengthZeroOpensAndWritesNothing) {
  File package = PackageOf("unused");
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store_.UpdateKernel(package.get(), 0); }),
            "open  /dev/mmcblk0\nlseek ret = 1051717632 \noffset = 22024192\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(sim::DeviceWrites(), 0);
  EXPECT_EQ(ftell(package.get()), 0);
}

TEST_F(WriterTest, AnUnopenableTargetIsMinusOneSilently) {
  Faults("fail-open /dev/mmcblk0\n");
  File package = PackageOf(Pattern(512));
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store_.UpdateBoot(package.get(), 512); }), "");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(ftell(package.get()), 0);
}

TEST_F(WriterTest, ACorruptReadBackInTheThirdChunkStopsThere) {
  Faults("corrupt-readback-of-write 3\n");
  const std::string payload = Pattern(5 * 512);
  File package = PackageOf(payload);
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store_.UpdateKernel(package.get(), 5 * 512); }),
            "open  /dev/mmcblk0\nlseek ret = 1051717632 \noffset = 22024192\n"
            "\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n\n");
  EXPECT_EQ(rc, -16);
  EXPECT_EQ(sim::DeviceWrites(), 3);
  EXPECT_EQ(ReadImage(kKernelAt, 1024), payload.substr(0, 1024));
  EXPECT_EQ(ReadImage(kKernelAt + 3 * 512, 1024), std::string(1024, '\0'));
}

// A package that cannot deliver the module whole: a tail module is read
// whole before its first chunk is written, so nothing of it is; the line
// names the chunk that could not be filled.
struct ShortCase {
  const char *name;
  size_t available;  // bytes the package holds
  int length;        // what the caller says
  int failingChunk;
  size_t got;
  int wantChunk;  // bytes the failing chunk needed
};
void PrintTo(const ShortCase &c, std::ostream *os) { *os << c.name; }

class ShortPackageTest : public WriterTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortPackageTest, StopsAtTheChunkItCannotFill) {
  const ShortCase &c = GetParam();
  const std::string payload = Pattern(c.available);
  File package = PackageOf(payload);
  int rc = 0;
  const std::string log =
      CapturedStdout([&] { rc = store_.UpdateKernel(package.get(), c.length); });
  EXPECT_EQ(rc, -17);
  const std::string line = "\n\n!!!!!!!!!  ERROR : package ends early: chunk " +
                           std::to_string(c.failingChunk) + " has " + std::to_string(c.got) +
                           " of " + std::to_string(c.wantChunk) + " bytes !!!!!\n\n";
  EXPECT_EQ(log, "open  /dev/mmcblk0\nlseek ret = 1051717632 \noffset = 22024192\n" + line);
  EXPECT_EQ(sim::DeviceWrites(), 0);
  EXPECT_EQ(ReadImage(kKernelAt, 2048), std::string(2048, '\0'));
}

INSTANTIATE_TEST_SUITE_P(
    Packages, ShortPackageTest,
    ::testing::Values(ShortCase{"Empty", 0, 512, 0, 0, 512},
                      ShortCase{"EndsInAFullChunk", 1500, 2000, 2, 476, 512},
                      ShortCase{"EndsInTheRemainder", 1990, 2000, 3, 454, 464}),
    [](const ::testing::TestParamInfo<ShortCase> &info) { return info.param.name; });

// A card that fails a read, or is pulled out, in the middle of a module: the
// line says the read failed, not that the package ends, and nothing of the
// module is written.
TEST_F(WriterTest, AFailedReadOfThePackageIsNotItsEnd) {
  for (const char *plan : {"read-error /mnt/updatesd/update.pkg 1\n", "card-removed 1\n"}) {
    SCOPED_TRACE(plan);
    WriteFile("/mnt/updatesd/update.pkg", Pattern(5 * 512));
    Faults(plan);
    File package(os::fopen("/mnt/updatesd/update.pkg", "rb"));
    ASSERT_NE(package, nullptr);
    int rc = 0;
    const std::string log =
        CapturedStdout([&] { rc = store_.UpdateKernel(package.get(), 5 * 512); });
    EXPECT_EQ(rc, -17);
    EXPECT_NE(log.find("\n\n!!!!!!!!!  ERROR : cannot read the update package: a read of chunk 0 "
                       "failed !!!!!\n\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(sim::DeviceWrites(), 0);
    EXPECT_EQ(ReadImage(kKernelAt, 2048), std::string(2048, '\0'));
  }
}

// The medium is compared with the bytes held in memory, never with a second
// read of the package: a stream that cannot seek back is read once, and a
// medium that stores other bytes is still found.
TEST_F(WriterTest, ThePackageIsReadOnceAndTheMediumComparedWithWhatWasRead) {
  const std::string payload = Pattern(1500);
  cookie_io_functions_t io = {};
  io.read = [](void *cookie, char *buf, size_t n) -> ssize_t {
    std::string *left = static_cast<std::string *>(cookie);
    const size_t k = n < left->size() ? n : left->size();
    std::memcpy(buf, left->data(), k);
    left->erase(0, k);
    return static_cast<ssize_t>(k);
  };
  std::string left = payload;
  File package(fopencookie(&left, "r", io));  // no seek
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = store_.UpdateLogo(package.get(), 1500); }),
            "open  /dev/mmcblk0\nlseek ret = 1049620480 \noffset = 24121344\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(ReadImage(kEnd - 0x1701000, 1500), payload);

  // Other bytes than the medium holds, so that chunks are written.
  Faults("medium-corrupts-write 2\n");
  left = std::string(1500, '\x33');
  File again(fopencookie(&left, "r", io));
  EXPECT_EQ(CapturedStdout([&] { rc = store_.UpdateLogo(again.get(), 1500); }),
            "open  /dev/mmcblk0\nlseek ret = 1049620480 \noffset = 24121344\n"
            "\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n\n");
  EXPECT_EQ(rc, -16);
}

// ---- what the manifest vouches for ----------------------------------------

constexpr int kBlock = kBlockDigestBlockBytes;
constexpr char kCardPackage[] = "/mnt/updatesd/p.pkg";

std::string Sha256(const std::string &bytes) {
  std::string d(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char *>(&d[0]),
                     reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
  return d;
}

// The digests of a payload as a manifest gives them, with its block digest
// `wrongBlock` (or, given -2, its whole digest) changed.
struct Vouched {
  std::string whole;
  std::string blocks;
  Vouched(const std::string &payload, int wrongBlock = -1) : whole(Sha256(payload)) {
    for (size_t at = 0; at < payload.size(); at += kBlock)
      blocks += Sha256(payload.substr(at, kBlock));
    if (wrongBlock >= 0) blocks[static_cast<size_t>(wrongBlock) * kPayloadDigestBytes] ^= 1;
    if (wrongBlock == -2) whole[0] ^= 1;
  }
  PayloadDigests Whole() const { return {U(whole), nullptr}; }
  // As the gate gives them: with blocks, no whole digest.
  PayloadDigests Blocks() const { return {nullptr, U(blocks)}; }
  static const unsigned char *U(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
  }
};

class VouchedWriterTest : public WriterTest {
 protected:
  // Where the module's region begins on the image.
  static uint64_t At(int slot) {
    return slot == kSlotFileSystem ? kPart2Start * 512 : kEnd - kModules[slot].distance;
  }
  // The payload as a file on the card, opened as the updater opens it.
  File OnCard(const std::string &payload) {
    WriteFile(kCardPackage, payload);
    return File(os::fopen(kCardPackage, "r"));
  }
  int Update(int slot, FILE *package, int length, const PayloadDigests &d) {
    int rc = 0;
    out_ = CapturedStdout([&] { rc = store_.UpdateModule(kModules[slot], package, length, d); });
    return rc;
  }
  std::string out_;
};

// Each payload byte is read from the card once and from the medium once,
// and without a block table once more before the write, for the comparison;
// the cache's own fills of the tail's partly written pages are the kernel's,
// not the writer's.
struct ReadCase {
  const char *name;
  int slot;
  int length;
  bool digests;
};
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class ReadCountTest : public VouchedWriterTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadCountTest, ThePayloadIsReadOnceFromTheCardAndOnceFromTheMedium) {
  const ReadCase &c = GetParam();
  const std::string payload = Pattern(static_cast<size_t>(c.length));
  const Vouched v(payload);
  Faults(std::string("count-reads ") + kCardPackage + "\n");
  File package = OnCard(payload);
  ASSERT_NE(package, nullptr);
  const uint64_t card = sim::CountedBytesRead();
  const uint64_t medium = sim::MediumBytesRead();
  EXPECT_EQ(Update(c.slot, package.get(), c.length, c.digests ? v.Blocks() : PayloadDigests()), 1)
      << out_;
  EXPECT_EQ(sim::CountedBytesRead() - card, static_cast<uint64_t>(c.length));
  EXPECT_EQ(sim::MediumBytesRead() - medium, static_cast<uint64_t>(c.length) * (c.digests ? 1 : 2));
  EXPECT_TRUE(ReadImage(At(c.slot), payload.size()) == payload);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, ReadCountTest,
    ::testing::Values(ReadCase{"KernelWithout", kSlotKernel, 3 * kBlock + 100, false},
                      ReadCase{"KernelWith", kSlotKernel, 3 * kBlock + 100, true},
                      ReadCase{"FileSystemWithout", kSlotFileSystem, 9 * kBlock + 100, false},
                      ReadCase{"FileSystemWith", kSlotFileSystem, 9 * kBlock + 100, true}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return info.param.name; });

// Without a block table each chunk is compared with the medium's bytes at its
// place before the write and written only where they differ; Boot is written
// whole or not at all. A chunk that is written is still read back from the
// medium, and a comparison the medium cannot serve is a failure.
struct CompareCase {
  const char *name;
  int slot;
  int length;
  int64_t differs;     // the payload byte the device holds otherwise; -1: none
  const char *faults;  // the fault plan once the device holds its bytes
  int rc;
  uint64_t written;  // bytes written into the region
};
void PrintTo(const CompareCase &c, std::ostream *os) { *os << c.name; }

class CompareTest : public VouchedWriterTest, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(CompareTest, WritesOnlyTheChunksTheMediumLacks) {
  const CompareCase &c = GetParam();
  const std::string payload = Pattern(static_cast<size_t>(c.length));
  std::string held = payload;
  if (c.differs >= 0) held[static_cast<size_t>(c.differs)] ^= 0x40;
  WriteImage(At(c.slot), held);
  Faults(c.faults);
  File package = OnCard(payload);
  ASSERT_NE(package, nullptr);
  EXPECT_EQ(Update(c.slot, package.get(), c.length, PayloadDigests()), c.rc) << out_;
  EXPECT_EQ(sim::BytesWritten(At(c.slot), static_cast<uint64_t>(c.length)), c.written);
  if (c.rc == 1) {
    EXPECT_TRUE(ReadImage(At(c.slot), payload.size()) == payload);
  }
}

INSTANTIATE_TEST_SUITE_P(
    NoBlockTable, CompareTest,
    ::testing::Values(
        CompareCase{"KernelEqual", kSlotKernel, 3 * kBlock + 100, -1, "", 1, 0},
        CompareCase{"KernelOneChunk", kSlotKernel, 3 * kBlock + 100, 2 * kBlock + 700, "", 1, 512},
        CompareCase{"KernelLastPartChunk", kSlotKernel, 3 * kBlock + 100, 3 * kBlock + 99, "", 1,
                    100},
        CompareCase{"FileSystemEqual", kSlotFileSystem, 9 * kBlock + 100, -1, "", 1, 0},
        CompareCase{"FileSystemOneChunkInALaterWindow", kSlotFileSystem, 9 * kBlock + 100,
                    8 * kBlock + 5, "", 1, kFsChunk},
        CompareCase{"BootEqual", kSlotBoot, 2000, -1, "", 1, 0},
        CompareCase{"BootOneByteIsWrittenWhole", kSlotBoot, 2000, 1999, "", 1, 2000},
        CompareCase{"MediumCorruptsTheOneWrite", kSlotKernel, 3 * kBlock + 100, 700,
                    "medium-corrupts-write 1\n", -16, 512},
        CompareCase{"MediumReadFails", kSlotKernel, 3 * kBlock + 100, 700,
                    "read-error /dev/mmcblk0 1\n", -16, 0}),
    [](const ::testing::TestParamInfo<CompareCase> &info) { return info.param.name; });

// Bytes read for writing that the manifest does not vouch for: -21 before any
// byte of the failing block is written, and for a tail module before any
// byte of it. The file system's windows before the failing one stay written.
struct DamageCase {
  const char *name;
  int slot;
  int length;
  int wrongBlock;  // -2: the whole digest
  bool blocks;     // the block digests are given
  const char *part;
  uint64_t kept;  // bytes of the region written before the failure
};
void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

class DamageTest : public VouchedWriterTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTest, EndsBeforeTheFailingBytesAreWritten) {
  const DamageCase &c = GetParam();
  const std::string payload = Pattern(static_cast<size_t>(c.length));
  const Vouched v(payload, c.wrongBlock);
  File package = OnCard(payload);
  EXPECT_EQ(Update(c.slot, package.get(), c.length, c.blocks ? v.Blocks() : v.Whole()), -21);
  const std::string line = std::string("package damaged: ") + kModules[c.slot].name + ": " +
                           c.part + " read for writing has SHA-256 ";
  EXPECT_NE(out_.find(line), std::string::npos) << out_;
  EXPECT_EQ(out_.find("data not same"), std::string::npos) << out_;
  EXPECT_TRUE(ReadImage(At(c.slot), c.kept) == payload.substr(0, c.kept));
  EXPECT_TRUE(ReadImage(At(c.slot) + c.kept, payload.size() - c.kept) ==
              std::string(payload.size() - c.kept, '\0'))
      << "bytes the manifest does not vouch for are on the medium";
}

INSTANTIATE_TEST_SUITE_P(
    Digests, DamageTest,
    ::testing::Values(
        DamageCase{"KernelWhole", kSlotKernel, 3 * kBlock + 100, -2, false, "the payload", 0},
        DamageCase{"KernelLastBlock", kSlotKernel, 3 * kBlock + 100, 3, true, "block 3", 0},
        DamageCase{"FileSystemFirstBlock", kSlotFileSystem, 9 * kBlock + 100, 0, true, "block 0",
                   0},
        DamageCase{"FileSystemBlockInALaterWindow", kSlotFileSystem, 9 * kBlock + 100, 5, true,
                   "block 5", 4 * kBlock},
        // Without block digests only the last window waits for the check.
        DamageCase{"FileSystemWholeOnly", kSlotFileSystem, 9 * kBlock + 100, -2, false,
                   "the payload", 8 * kBlock}),
    [](const ::testing::TestParamInfo<DamageCase> &info) { return info.param.name; });

// A compressed payload: each block's frame as libzstd makes it, unless the
// case makes another of it, and the frame table the manifest would list.
struct Frames {
  std::string bytes;  // the frames back to back, as in the package
  std::string table;  // kFrameEntryBytes a block
  void Add(const std::string &frame) {
    unsigned char entry[kFrameEntryBytes];
    const uint32_t n = static_cast<uint32_t>(frame.size());
    for (int i = 0; i < 4; ++i) entry[i] = static_cast<unsigned char>(n >> (8 * i));
    crypto_hash_sha256(entry + 4, reinterpret_cast<const unsigned char *>(frame.data()),
                       frame.size());
    table.append(reinterpret_cast<const char *>(entry), sizeof entry);
    bytes += frame;
  }
};

// One frame of `plain`: with its content size in the header or without, in
// a window of 2^windowLog bytes.
std::string Frame(const std::string &plain, bool contentSize = true, int windowLog = 20) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, windowLog);
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  size_t n = 0;
  if (contentSize) {
    n = ZSTD_compress2(c.get(), &out[0], out.size(), plain.data(), plain.size());
  } else {
    // Streamed without a pledged size: the header says nothing of it.
    ZSTD_inBuffer in = {plain.data(), plain.size(), 0};
    ZSTD_outBuffer o = {&out[0], out.size(), 0};
    while (ZSTD_compressStream2(c.get(), &o, &in, ZSTD_e_end) != 0) {
    }
    n = o.pos;
  }
  out.resize(n);
  return out;
}

// Frames that are not their blocks', even with digests that match them:
// -21 naming the module and block, before a byte of the block is written.
struct FrameCase {
  const char *name;
  int slot;
  int length;
  int block;  // the block whose frame is wrong
  // The wrong frame, from the payload and the block's plain bytes.
  std::string (*frame)(const std::string &payload, const std::string &plain);
  const char *fault;  // in the line, after "block N: "
  uint64_t kept;      // bytes of the region written before the failure
};
void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

class FrameDamageTest : public VouchedWriterTest,
                        public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameDamageTest, EndsBeforeTheBlockIsWritten) {
  const FrameCase &c = GetParam();
  const std::string payload = Pattern(static_cast<size_t>(c.length));
  const Vouched v(payload);
  Frames f;
  for (size_t at = 0, k = 0; at < payload.size(); at += kBlock, ++k) {
    const std::string plain = payload.substr(at, kBlock);
    f.Add(static_cast<int>(k) == c.block && c.frame != nullptr ? c.frame(payload, plain)
                                                               : Frame(plain));
  }
  File package = OnCard(f.bytes);
  PayloadDigests d = v.Blocks();
  d.frames = Vouched::U(f.table);
  EXPECT_EQ(Update(c.slot, package.get(), c.length, d), -21);
  const std::string line = std::string("package damaged: ") + kModules[c.slot].name + ": block " +
                           std::to_string(c.block) + c.fault;
  EXPECT_NE(out_.find(line), std::string::npos) << out_;
  EXPECT_TRUE(ReadImage(At(c.slot), c.kept) == payload.substr(0, c.kept));
  EXPECT_TRUE(ReadImage(At(c.slot) + c.kept, payload.size() - c.kept) ==
              std::string(payload.size() - c.kept, '\0'))
      << "bytes of a damaged frame are on the medium";
}

constexpr int kFsLength = 5 * kBlock + 100;  // the last block short

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameDamageTest,
    ::testing::Values(
        // The next block's frame in this one's place, its digests moved too.
        FrameCase{"SwappedBlocks", kSlotFileSystem, kFsLength, 0,
                  [](const std::string &p, const std::string &) {
                    return Frame(p.substr(kBlock, kBlock));
                  },
                  " read for writing has SHA-256", 0},
        FrameCase{"ExpandsBeyondItsBlock", kSlotFileSystem, kFsLength, 5,
                  [](const std::string &p, const std::string &) {
                    return Frame(p.substr(4 * kBlock), false);
                  },
                  ": a frame of more bytes than its block", 4 * kBlock},
        FrameCase{"ShortOfItsBlock", kSlotKernel, 3 * kBlock, 1,
                  [](const std::string &, const std::string &plain) {
                    return Frame(plain.substr(0, kBlock - 1), false);
                  },
                  ": a frame of fewer bytes than its block", 0},
        FrameCase{"HeaderOfAnotherLength", kSlotKernel, 3 * kBlock, 2,
                  [](const std::string &, const std::string &plain) { return Frame(plain + "x"); },
                  ": a frame of another length than its block", 0},
        FrameCase{"WindowOverABlock", kSlotFileSystem, kFsLength, 2,
                  [](const std::string &p, const std::string &) {
                    return Frame(p.substr(0, 2 * kBlock), false, 21);
                  },
                  ": a window larger than a block", 2 * kBlock},
        FrameCase{"TwoFrames", kSlotKernel, 3 * kBlock, 0,
                  [](const std::string &, const std::string &plain) {
                    return Frame(plain.substr(0, 100)) + Frame(plain.substr(100));
                  },
                  ": not one whole frame", 0},
        FrameCase{"CutShort", kSlotFileSystem, kFsLength, 3,
                  [](const std::string &, const std::string &plain) {
                    const std::string whole = Frame(plain);
                    return whole.substr(0, whole.size() - 1);
                  },
                  ": not one whole frame", 2 * kBlock},
        FrameCase{"FlippedByte", kSlotKernel, 3 * kBlock, 1,
                  [](const std::string &, const std::string &plain) {
                    std::string frame = Frame(plain);
                    frame[frame.size() / 2] ^= 0x20;
                    return frame;
                  },
                  "", 0}),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return info.param.name; });

// A compressed payload is written as its plain twin, read from the card once.
TEST_F(VouchedWriterTest, ACompressedPayloadIsWrittenAsItsPlainBytes) {
  for (int slot : {kSlotKernel, kSlotFileSystem}) {
    const int length = slot == kSlotKernel ? 3 * kBlock + 100 : kFsLength;
    const std::string payload = Pattern(static_cast<size_t>(length));
    const Vouched v(payload);
    Frames f;
    for (size_t at = 0; at < payload.size(); at += kBlock) f.Add(Frame(payload.substr(at, kBlock)));
    Faults(std::string("count-reads ") + kCardPackage + "\n");
    File package = OnCard(f.bytes);
    const uint64_t card = sim::CountedBytesRead();
    PayloadDigests d = v.Blocks();
    d.frames = Vouched::U(f.table);
    EXPECT_EQ(Update(slot, package.get(), length, d), 1) << out_;
    EXPECT_EQ(sim::CountedBytesRead() - card, f.bytes.size());
    EXPECT_TRUE(ReadImage(At(slot), payload.size()) == payload) << kModules[slot].name;
  }
}

// A card that gives the true bytes to the package check and others to every
// later read: what the check vouched for is the digests; nothing else reaches
// the medium, with the whole digest or with the block digests.
TEST_F(VouchedWriterTest, ACardThatReadsOtherwiseAfterTheCheckWritesNothing) {
  struct Case {
    int slot;
    int length;
    bool blocks;
  };
  for (const Case &c :
       {Case{kSlotKernel, 3 * kBlock + 100, false}, Case{kSlotKernel, 3 * kBlock + 100, true},
        Case{kSlotRecFileSystem, 10 * kBlock, false},
        Case{kSlotFileSystem, 9 * kBlock + 100, true}}) {
    SCOPED_TRACE(std::string(kModules[c.slot].name) + (c.blocks ? " with blocks" : " whole"));
    const std::string payload = Pattern(static_cast<size_t>(c.length));
    const Vouched v(payload);
    Faults(std::string("rereads-differ ") + kCardPackage + "\n");
    CapturedStdout([&] { store_.Init(kSectors); });
    File package = OnCard(payload);
    std::string checked(payload.size(), '\0');
    ASSERT_EQ(fread(&checked[0], 1, checked.size(), package.get()), checked.size());
    ASSERT_TRUE(checked == payload) << "the first read gives the true bytes";
    rewind(package.get());
    const std::string old = ReadImage(At(c.slot), payload.size());
    EXPECT_EQ(Update(c.slot, package.get(), c.length, c.blocks ? v.Blocks() : v.Whole()), -21)
        << out_;
    EXPECT_EQ(sim::DeviceWrites(), 0);
    EXPECT_TRUE(ReadImage(At(c.slot), payload.size()) == old);
  }
}

// One byte more than the region: refused before anything is opened.
struct OversizeCase {
  const char *name;
  int (BuiltinInfoGetter::*update)(FILE *, int);
  int64_t region;
};
void PrintTo(const OversizeCase &c, std::ostream *os) { *os << c.name; }

class OversizeTest : public WriterTest, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(OversizeTest, IsRefusedBeforeAnythingIsWritten) {
  const OversizeCase &c = GetParam();
  File package = PackageOf("");
  int rc = 0;
  const std::string log = CapturedStdout(
      [&] { rc = (store_.*c.update)(package.get(), static_cast<int>(c.region + 1)); });
  EXPECT_EQ(rc, -18);
  EXPECT_EQ(log, "\n\n!!!!!!!!!  ERROR : " + std::string(c.name) + " of " +
                     std::to_string(c.region + 1) + " bytes does not fit its " +
                     std::to_string(c.region) + " bytes !!!!!\n\n");
  EXPECT_EQ(sim::DeviceWrites(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, OversizeTest,
    ::testing::Values(
        OversizeCase{"Boot", &BuiltinInfoGetter::UpdateBoot, 562 * 512},
        OversizeCase{"HardInfo", &BuiltinInfoGetter::UpdateHardInfo, 1490 * 512},
        OversizeCase{"OEMInfo", &BuiltinInfoGetter::UpdateOEMInfo, 1024},
        OversizeCase{"RecKernel", &BuiltinInfoGetter::UpdateRecKernel, 8192 * 512},
        OversizeCase{"RecFileSystem", &BuiltinInfoGetter::UpdateRecFileSystem, 20480 * 512},
        OversizeCase{"Kernel", &BuiltinInfoGetter::UpdateKernel, 12288 * 512},
        OversizeCase{"Logo", &BuiltinInfoGetter::UpdateLogo, 4096 * 512},
        // The partition's size as the device gives it.
        OversizeCase{"FileSystem", &BuiltinInfoGetter::UpdateFileSystem, kPart2Sectors * 512}),
    [](const ::testing::TestParamInfo<OversizeCase> &info) { return info.param.name; });

TEST_F(WriterTest, OEMInfoFillingItsRegionLeavesTheSerialSectorAlone) {
  const uint64_t serialAt = kEnd - 2054 * 512;
  WriteImage(serialAt, "SERIAL");
  File package = PackageOf(Pattern(1024));
  int rc = 0;
  CapturedStdout([&] { rc = store_.UpdateOEMInfo(package.get(), 1024); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(ReadImage(serialAt, 6), "SERIAL");
}

TEST_F(WriterTest, ARegionBeyondTheDeviceIsNotWrittenAtByteZero) {
  BuiltinInfoGetter unloaded;  // no sector count: 0 * 512 - distance wraps
  File package = PackageOf(Pattern(512));
  const std::string mbr = ReadImage(0, 512);
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = unloaded.UpdateKernel(package.get(), 512); }),
            "open  /dev/mmcblk0\nlseek ret = 4294967295 \n"
            "cannot reach byte 4272943104 of /dev/mmcblk0\n");
  EXPECT_EQ(rc, -20);
  EXPECT_EQ(sim::DeviceWrites(), 0);
  EXPECT_EQ(ReadImage(0, 512), mbr);
}

// A size file that could not be read gives a count of 0, whose tail wraps to
// just below 4 GiB: on a larger device that is partition 1, someone's files.
TEST_F(WriterTest, ACountThatIsNotTheDevicesWritesNoModule) {
  devsim::DeviceOptions large = Options();
  large.sectors = 16777216;  // 8 GiB
  Recreate(large);
  BuiltinInfoGetter unloaded;
  const uint64_t wrapped = 0x100000000ull - 0x1501000;
  File package = PackageOf(Pattern(512));
  int rc = 0;
  EXPECT_EQ(CapturedStdout([&] { rc = unloaded.UpdateKernel(package.get(), 512); }),
            "open  /dev/mmcblk0\nlseek ret = 4272943104 \n"
            "/dev/mmcblk0 is not 0 sectors long: its tail cannot be found\n");
  EXPECT_EQ(rc, -20);
  EXPECT_EQ(sim::DeviceWrites(), 0);
  EXPECT_EQ(ReadImage(wrapped, 512), std::string(512, '\0'));
}

// ---- with the panel open ----------------------------------------------------

class PanelWriterTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    ASSERT_EQ(eink_init(), 0);
    seen_ = LogLines("eink").size();
  }
  void TearDown() override {
    eink_deinit();
    WriterTest::TearDown();
  }
  // Rectangle refreshes since the panel opened, as "x y w h".
  std::vector<std::string> Refreshes() {
    std::vector<std::string> all = LogLines("eink");
    std::vector<std::string> areas;
    for (size_t i = seen_; i < all.size(); ++i) {
      if (all[i].rfind("260 ", 0) == 0) areas.push_back(all[i].substr(4));
    }
    return areas;
  }
  // The framebuffer as it would be had only `text` been shown on a fresh
  // panel. Call last: it takes the console over.
  bool PanelShowsOnly(const std::string &text) {
    std::vector<uint16_t> shown(map, map + static_cast<size_t>(EINK_WIDTH) * EINK_HEIGHT);
    std::vector<uint16_t> expected(shown.size());
    epb_textfont_init(expected.data(), static_cast<unsigned>(EINK_WIDTH), EINK_HEIGHT);
    std::vector<char> staged(2048, '\0');
    std::memcpy(staged.data(), text.data(), text.size());
    display_char2fonts(staged.data());
    return shown == expected;
  }
  int FsWrite(uint64_t length) {
    File package = GeneratedPackage(length);
    int rc = 0;
    CapturedStdout([&] { rc = store_.UpdateFileSystem(package.get(), static_cast<int>(length)); });
    return rc;
  }

 private:
  size_t seen_ = 0;
};

using Areas = std::vector<std::string>;

// n copies of a refresh of `cells` cells in place at (0, 0).
Areas InPlace(int n, int cells) { return Areas(n, "0 0 " + std::to_string(cells * 12) + " 22"); }
Areas operator+(Areas a, const Areas &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const Areas kClosing = {"0 0 600 22"};  // "100%!\n" from column 3 or 4: the whole row

TEST_F(PanelWriterTest, TenChunksShowTenToNinetyPercentInPlace) {
  EXPECT_EQ(FsWrite(10 * kFsChunk), 1);
  EXPECT_EQ(Refreshes(), InPlace(9, 3) + kClosing);  // 10% ... 90%, never 0%
  EXPECT_TRUE(PanelShowsOnly("100%!\n"));
}

TEST_F(PanelWriterTest, ThreeChunksAndARemainderShowThirtyThreeAndSixtySix) {
  EXPECT_EQ(FsWrite(3 * kFsChunk + 100), 1);
  EXPECT_EQ(Refreshes(), InPlace(2, 3) + kClosing);
  EXPECT_TRUE(PanelShowsOnly("100%!\n"));
}

TEST_F(PanelWriterTest, AThousandChunksShowEveryPercentOnce) {
  EXPECT_EQ(FsWrite(1000 * kFsChunk), 1);
  EXPECT_EQ(Refreshes(), InPlace(9, 2) + InPlace(90, 3) + kClosing);  // 1% ... 99%
  EXPECT_TRUE(PanelShowsOnly("100%!\n"));
}

TEST_F(PanelWriterTest, ASecondCallComparesWithTheFirstCallsLastPercent) {
  EXPECT_EQ(FsWrite(10 * kFsChunk), 1);
  epd_set_xypoint(0, 0);
  EXPECT_EQ(FsWrite(10 * kFsChunk), 1);
  // The first call ended at 90%, so the second one shows its 0%.
  EXPECT_EQ(Refreshes(), InPlace(9, 3) + kClosing + InPlace(1, 2) + InPlace(9, 3) + kClosing);
}

TEST_F(PanelWriterTest, LessThanAChunkShowsOnlyTheClosingText) {
  EXPECT_EQ(FsWrite(100), 1);
  EXPECT_EQ(Refreshes(), Areas({"0 0 600 22"}));
  EXPECT_TRUE(PanelShowsOnly("100%!\n"));
}

TEST_F(PanelWriterTest, LengthZeroStillShowsTheClosingText) {
  EXPECT_EQ(FsWrite(0), 1);
  EXPECT_TRUE(PanelShowsOnly("100%!\n"));
}

TEST_F(PanelWriterTest, TailModulesShowNothing) {
  File package = PackageOf(Pattern(4096));
  CapturedStdout([&] { EXPECT_EQ(store_.UpdateRecKernel(package.get(), 4096), 1); });
  EXPECT_EQ(Refreshes(), Areas());
}

TEST_F(PanelWriterTest, AMismatchShowsTheErrorFrame) {
  Faults("corrupt-readback-of-write 3\n");
  ASSERT_EQ(eink_init(), 0);  // the restart forgot the open panel
  File package = PackageOf(Pattern(5 * 512));
  CapturedStdout([&] { EXPECT_EQ(store_.UpdateKernel(package.get(), 5 * 512), -16); });
  EXPECT_TRUE(
      PanelShowsOnly("!!!!!!!!!!!!!!!!!!!!!!!!!!!\n!  ERROR: data not same!  !\n"
                     "!!!!!!!!!!!!!!!!!!!!!!!!!!!\n"));
}

TEST_F(PanelWriterTest, AShortPackageAnUnreadableOneAndAnOversizeModuleSayHowTheyFail) {
  File empty = PackageOf("");
  File unreadable(fopen((Root() + "/write-only").c_str(), "w"));
  ASSERT_NE(unreadable, nullptr);
  CapturedStdout([&] { EXPECT_EQ(store_.UpdateLogo(empty.get(), 10), -17); });
  CapturedStdout([&] { EXPECT_EQ(store_.UpdateLogo(unreadable.get(), 10), -17); });
  CapturedStdout([&] { EXPECT_EQ(store_.UpdateOEMInfo(empty.get(), 1025), -18); });
  EXPECT_TRUE(
      PanelShowsOnly("!  ERROR: package too short!  !\n!  ERROR: card read failed!  !\n"
                     "!  ERROR: OEMInfo too large!  !\n"));
}

}  // namespace
