/*
 * Checks the simulated device that devsim::CreateDevice lays out: the records near the end of the
 * disk, the size file, the panel files and the card folder. DeviceTest supplies the options for
 * the device, and ReadDisk() reads its disk through the os:: layer, so offsets and short reads
 * behave as they do for the updater. Record positions come from SectorBeforeEnd() with the storage
 * constants, which ties the simulator's layout to the one the updater uses.
 */
#include "sim/device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/os.h"
#include "storage/modules.h"
#include "tests/unit/common/sim_fixture.h"

namespace {

// Reads the image the way the updater does: through the simulated disk.
std::string ReadDisk(uint64_t offset, size_t n) {
  const int fd = os::open("/dev/mmcblk0", O_RDONLY);
  if (fd < 0) return "";
  std::string out(n, '\0');
  long got = -1;
  if (os::lseek(fd, static_cast<int64_t>(offset), SEEK_SET) == static_cast<int64_t>(offset)) {
    got = os::read(fd, &out[0], n);
  }
  os::close(fd);
  // The length tells the caller how much was read: a failed seek or read gives an empty string, a
  // read across the end of the disk a shorter one.
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

int32_t Le32(const std::string &s, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down, so F9 FF FF FF becomes 0xFFFFFFF9, which is -7 as a signed
  // value. The caller makes sure that four bytes exist at the offset.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return static_cast<int32_t>(v);
}

class DeviceTest : public SimDeviceTest {
 protected:
  devsim::DeviceOptions Options() override {
    devsim::DeviceOptions o;
    o.project = "VELMORA_A1";
    o.serial = "SN-0042";
    // Distinct values per slot reveal swapped entries, and the negative one checks that the sign
    // survives.
    for (int i = 0; i < 8; ++i) o.versions[i] = 100 + i;
    o.versions[kSlotKernel] = -7;
    return o;
  }
};

TEST_F(DeviceTest, RecordsAreWhereTheUpdaterLooks) {
  const uint32_t s = 2097152;
  EXPECT_EQ(ReadFile("/sys/block/mmcblk0/size"), "2097152\n");
  EXPECT_EQ(ReadDisk(0, 512), std::string(512, '\0'));  // no partition table

  const std::string block = ReadDisk(SectorBeforeEnd(s, kVersionBlockSectorsBeforeEnd), 64);
  ASSERT_EQ(block.size(), 64u);
  // An entry is a 4-byte tag and a 4-byte little-endian version: 0x64 is 100 for slot 0, 0x65 is
  // 101 for slot 1. The explicit length keeps the zero bytes in the string.
  EXPECT_EQ(std::string(block, 0, 16), std::string("boot\x64\0\0\0hard\x65\0\0\0", 16));
  EXPECT_EQ(std::string(block, 16, 4), std::string("oem\0", 4));
  EXPECT_EQ(std::string(block, 40, 4), std::string("kn\0\0", 4));
  EXPECT_EQ(std::string(block, 56, 4), std::string("fs\0\0", 4));
  for (int slot = 0; slot < kModuleCount; ++slot) {
    EXPECT_EQ(Le32(block, 8 * slot + 4), slot == kSlotKernel ? -7 : 100 + slot) << slot;
  }
  const std::string oem = ReadDisk(SectorBeforeEnd(s, kOEMInfoSectorsBeforeEnd), 68);
  EXPECT_EQ(std::string(oem.c_str() + 4), "VELMORA_A1");
  EXPECT_EQ(std::string(ReadDisk(SectorBeforeEnd(s, kSerialSectorsBeforeEnd), 128).c_str()),
            "SN-0042");
}

TEST_F(DeviceTest, WithoutInfoTheTailIsEmpty) {
  devsim::DeviceOptions o = Options();
  o.withInfo = false;
  o.sectors = 7744512;
  Recreate(o);
  EXPECT_EQ(ReadFile("/sys/block/mmcblk0/size"), "7744512\n");
  const uint64_t tail = SectorBeforeEnd(7744512, kTailSectors);
  EXPECT_EQ(ReadDisk(tail, kTailSectors * 512), std::string(kTailSectors * 512, '\0'));
  // Two bytes are asked for at the last byte of the disk; getting one proves that the image ends
  // exactly there.
  EXPECT_EQ(ReadDisk(7744512ull * 512 - 1, 2).size(), 1u);
}

TEST_F(DeviceTest, TheDeviceFolderHoldsItsFiles) {
  EXPECT_EQ(ReadFile("/sys/class/misc/reboot-flag/reboot"), "0\n");
  EXPECT_EQ(ReadFile("/devsim/panel"), "600 800 16\n");
  EXPECT_EQ(ReadFile("/devsim/panel.raw"), std::string(600 * 800 * 2, '\xFF'));
  EXPECT_EQ(ReadFile("/dev/fb0").size(), 600u * 800 * 2);
  EXPECT_EQ(os::access("/mnt/updatesd", F_OK), 0);
  std::string error;
  EXPECT_FALSE(devsim::CreateDevice(HostPath("/mnt"), Options(), &error));  // not a device
  EXPECT_NE(error, "");
  WriteFile("/mnt/updatesd/update.pkg", "pkg");
  devsim::DeviceOptions o = Options();
  o.cardDir = HostPath("/mnt/updatesd");
  // A folder beside the fixture's device, because that device's card folder is the source of the
  // copy and has to survive both creations.
  const std::string card = Root() + "-card";
  ASSERT_TRUE(devsim::CreateDevice(card, o, &error)) << error;
  EXPECT_TRUE(devsim::CreateDevice(card, o, &error)) << error;  // a device is replaced
  std::string copied(3, '\0');
  FILE *f = fopen((card + "/mnt/updatesd/update.pkg").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fread(&copied[0], 1, 3, f), 3u);
  fclose(f);
  EXPECT_EQ(copied, "pkg");
}

}  // namespace
