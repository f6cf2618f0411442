// A fresh simulated device for every test, in a temporary folder that is
// removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/device.h"

// A host command's exit status (-1 when it did not exit) and its standard
// output and error together. For the host tools under test, never a device.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult RunCommand(const std::string &command);

// What f printed on standard output.
template <typename F>
std::string CapturedStdout(F f) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

class SimDeviceTest : public ::testing::Test {
 public:
  // Override to shape the device that SetUp makes.
  virtual devsim::DeviceOptions Options();

  // Makes the device anew (and powers it on).
  void Recreate(const devsim::DeviceOptions &options);

  // The device directory.
  std::string Root();
  // "/mnt/updatesd/x" -> Root() + "/mnt/updatesd/x".
  std::string HostPath(const std::string &devicePath);
  // Whole content of a device file; "" when it does not exist.
  std::string ReadFile(const std::string &devicePath);
  // Writes a device file, making its folders.
  void WriteFile(const std::string &devicePath, const std::string &content);
  // Lines of log/<name>, without their line ends.
  std::vector<std::string> LogLines(const std::string &name);
  // Bytes of the disk image dev/mmcblk0 (fewer at its end).
  std::string ReadImage(uint64_t offset, size_t n);
  void WriteImage(uint64_t offset, const std::string &bytes);

 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::string temp_;
  std::string root_;
};

// A 1 GiB device holding older firmware, as an update finds it: every
// version 1, project PROJ-A.
constexpr uint32_t kOlderDeviceSectors = 2097152;
class OlderDeviceTest : public SimDeviceTest {
 public:
  devsim::DeviceOptions Options() override;

 protected:
  // Makes the device anew with the partition table that the run's
  // repartitioning lays out (partition 2 where the file system goes), and
  // powers it on.
  void RecreatePartitioned();
};
