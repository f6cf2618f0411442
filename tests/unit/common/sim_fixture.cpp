/*
 * Gives each test its own device folder under a temporary one, points DEVSIM_ROOT at it and
 * restarts the simulator on it. The file helpers reach device files directly through host paths,
 * so a write to the disk image must also be announced to the simulator. RunCommand stands apart
 * and runs host tools through the shell.
 */
#include "tests/unit/common/sim_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/device_paths.h"
#include "sim/disk_cache.h"
#include "sim/sim.h"
#include "tests/unit/common/test_bytes.h"

devsim::DeviceOptions SimDeviceTest::Options() { return devsim::DeviceOptions(); }

void SimDeviceTest::SetUp() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/simdevice-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp rewrites the X's in place, hence the writable, NUL-terminated copy. If it fails, temp_
  // stays empty and TearDown removes nothing.
  ASSERT_NE(mkdtemp(name.data()), nullptr) << "cannot make a temporary folder";
  temp_ = name.data();
  root_ = temp_ + "/device";
  setenv("DEVSIM_ROOT", root_.c_str(), 1);
  Recreate(Options());
}

void SimDeviceTest::TearDown() {
  unsetenv("DEVSIM_ROOT");
  sim::Restart();  // closes what the test left open
  if (!temp_.empty()) {
    // With an error code, a failed removal neither throws nor fails the test.
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
  }
}

void SimDeviceTest::Recreate(const devsim::DeviceOptions &options) {
  std::string error;
  ASSERT_TRUE(devsim::CreateDevice(root_, options, &error)) << error;
  sim::Restart();
}

std::string SimDeviceTest::Root() { return root_; }

// Plain joining, so devicePath must begin with a slash.
std::string SimDeviceTest::HostPath(const std::string &devicePath) { return root_ + devicePath; }

std::string SimDeviceTest::ReadFile(const std::string &devicePath) {
  std::ifstream in(HostPath(devicePath), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void SimDeviceTest::WriteFile(const std::string &devicePath, const std::string &content) {
  const std::filesystem::path path(HostPath(devicePath));
  std::error_code ec;
  // An error here is not lost: the file then fails to open and the assertion below reports it.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::vector<std::string> SimDeviceTest::LogLines(const std::string &name) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile("/log/" + name));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A missing image, a read error and an offset past the end all give "". From a 1000-byte image,
// offset 900 and n 200 give 100 bytes.
std::string SimDeviceTest::ReadImage(uint64_t offset, size_t n) {
  std::string bytes(n, '\0');
  const int fd = ::open(HostPath(kDiskDevice).c_str(), O_RDONLY);
  if (fd < 0) return "";
  const ssize_t got = ::pread(fd, &bytes[0], n, static_cast<off_t>(offset));
  ::close(fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

void SimDeviceTest::WriteImage(uint64_t offset, const std::string &bytes) {
  // Neither creates nor truncates, so the image must exist and its other bytes stay.
  const int fd = ::open(HostPath(kDiskDevice).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << "no disk image";
  const ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ::close(fd);
  // Comes before the assertion, which would return early, so the simulator hears of a partial
  // write too.
  sim::MediumChanged();
  ASSERT_EQ(put, static_cast<ssize_t>(bytes.size()));
}

CommandResult RunCommand(const std::string &command) {
  CommandResult r;
  // The redirection binds to the last command only; a caller with several must group them in
  // braces to catch all their errors.
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  // Reading to the end first keeps the command from blocking on a full pipe.
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

devsim::DeviceOptions OlderDeviceTest::Options() {
  devsim::DeviceOptions o;
  o.sectors = kOlderDeviceSectors;
  for (int &v : o.versions) v = 1;
  o.project = "PROJ-A";
  return o;
}

void OlderDeviceTest::RecreatePartitioned() {
  Recreate(Options());
  WriteImage(0, Partition2Mbr(kOlderDeviceSectors));
  // Recreate has already started the device without the table, so it is started again.
  sim::Restart();
}
