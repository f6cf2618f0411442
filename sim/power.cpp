// Power-on and power cut.
#include "sim/power.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/descriptors.h"
#include "sim/disk.h"
#include "sim/disk_cache.h"
#include "sim/fault_plan.h"
#include "sim/logs.h"
#include "sim/panel.h"
#include "sim/root.h"
#include "sim/sim.h"

namespace sim {

namespace {

bool &PoweredOn() {
  static bool on = false;
  return on;
}

}  // namespace

void EnsurePoweredOn() {
  if (!PoweredOn()) Restart();
}

void CutPower(const std::string &where) {
  // What was printed has left the device already; the cache loses what the
  // plan says, the write or flush in progress is lost.
  std::fflush(stdout);
  CutDiskPower();
  WriteRootFile("devsim/power-cut", where + "\n", false);
  Event("power-cut " + where);
  ::_exit(kPowerCutStatus);
}

void Restart() {
  const bool first = !PoweredOn();
  // The previous power-on, if any, ends in order.
  if (!first) ShutDownDisk();
  PoweredOn() = true;
  CloseAllDescriptors();
  PowerOnRoot();
  PowerOnFaultPlan();
  PowerOnPanel();
  PowerOnDisk();
  // After the state above exists, so that it is still there at exit.
  if (first) std::atexit(ShutDownDisk);
}

std::string Root() {
  EnsurePoweredOn();
  return RootPath();
}

int DeviceWrites() {
  EnsurePoweredOn();
  return DiskWrites();
}

uint64_t BytesWritten(uint64_t from, uint64_t length) {
  EnsurePoweredOn();
  return DiskBytesWritten(from, length);
}

uint64_t MediumBytesRead() {
  EnsurePoweredOn();
  return CacheMediumBytesRead();
}

}  // namespace sim
