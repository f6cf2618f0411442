// The status LED on the simulated device: each mode is one echo into the
// brightness file, recorded as a command.
#include "updater/led.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/common/sim_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class LedTest : public SimDeviceTest {};

TEST_F(LedTest, EachLedModeEchoesItsNumberIntoTheBrightnessFile) {
  const struct {
    int (*operation)();
    const char *value;
  } cases[] = {{led_on, "3"}, {led_off, "4"}, {led_flash_1hz, "5"}, {led_flash_4hz, "6"}};
  for (const auto &c : cases) {
    EXPECT_EQ(c.operation(), 0);
    EXPECT_EQ(ReadFile(kLedBrightnessFile), std::string(c.value) + "\n");
  }
  const std::string prefix = "0\techo ";
  const std::string file = std::string(" > ") + kLedBrightnessFile;
  EXPECT_EQ(LogLines("commands"), (Lines{prefix + "3" + file, prefix + "4" + file,
                                         prefix + "5" + file, prefix + "6" + file}));
}

}  // namespace
