// devsim show: a device's state as a person reads it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/device_paths.h"
#include "base/eink_requests.h"
#include "sim/devsim/commands.h"
#include "sim/devsim/common.h"
#include "tools/cli.h"
#include "tools/device_reader.h"

namespace devsim {

namespace {

// Prints a device folder's state as text or as one JSON object. Show checks the folder and has the
// device reader describe the device. It then either runs the Show... helpers one after the other
// or hands the description to ShowJson. Both branches add what the simulation logged, and each
// helper reads the log files it needs afresh, so they share no state. Text and JSON interpret the
// logs in separate code, so a change to a log's format has to be made in both.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The reboot flag as a person reads it: no line end, unprintable bytes as \xNN.
std::string RebootFlagText(const std::string &root) {
  // Trimmed first, so that the line end that echo leaves does not show up as an escaped byte.
  const std::string flag = Trim(Slurp(root + kRebootFlagFile));
  return device_reader::PrintableText(flag.data(), flag.size());
}

// Compares text, not numbers: "03" is unknown although "3" is lit.
const char *LedMode(const std::string &value) {
  if (value == "3") return "lit";
  if (value == "4") return "dark";
  if (value == "5") return "flashing 1 Hz";
  if (value == "6") return "flashing 4 Hz";
  return "unknown";
}

// The table the simulated kernel last read.
std::vector<std::vector<unsigned>> KernelPartitions(const std::string &root) {
  std::vector<std::vector<unsigned>> found;
  for (const std::string &line : Lines(Slurp(root + "/devsim/partitions"))) {
    unsigned n = 0, start = 0, count = 0;
    // Each line holds number, start and sector count, such as "2 2048 4096", the form that
    // ScanPartitions in sim/disk.cpp writes. A line without all three numbers is skipped.
    if (std::sscanf(line.c_str(), "%u %u %u", &n, &start, &count) == 3) {
      found.push_back({n, start, count});
    }
  }
  return found;
}

// An empty table still gets its heading, ending in "no partitions", so that it can be told from a
// section left out.
void ShowKernelPartitions(const std::string &root) {
  const std::vector<std::vector<unsigned>> known = KernelPartitions(root);
  std::printf("\nThe kernel's partition table (last read):%s\n",
              known.empty() ? " no partitions" : "");
  for (const std::vector<unsigned> &p : known) {
    std::printf("  %-2u  %10u  %10u\n", p[0], p[1], p[2]);
  }
}

// The reboot flag now and each value echoed into it, then the LED's modes.
void ShowFlagAndLed(const std::string &root) {
  std::printf("\nReboot flag: \"%s\"\n", RebootFlagText(root).c_str());
  std::vector<std::string> led, flag;
  for (const std::string &line : Lines(Slurp(root + "/log/echo"))) {
    // The last space divides file from value, so a path may contain spaces but a value may not. A
    // line without a space is skipped.
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string file = line.substr(0, space), value = line.substr(space + 1);
    // Keeps the raw value beside its meaning, as in "4 dark", so that an unknown value can still
    // be read.
    if (file == kLedBrightnessFile) led.push_back(value + " " + LedMode(value));
    if (file == kRebootFlagFile) flag.push_back(value);
  }
  std::string flagHistory;
  // Joins the values in log order: 1 and then 0 give "1, 0".
  for (const std::string &v : flag) flagHistory += (flagHistory.empty() ? "" : ", ") + v;
  std::printf("  written: %s\n", flagHistory.empty() ? "never" : flagHistory.c_str());
  std::printf("\nLED:%s\n", led.empty() ? " never set" : "");
  for (size_t i = 0; i < led.size(); ++i) std::printf("  %zu. %s\n", i + 1, led[i].c_str());
}

// Lists the logged commands in order, each line being a status, a tab and the command.
void ShowCommands(const std::string &root) {
  const std::vector<std::string> commands = Lines(Slurp(root + "/log/commands"));
  std::printf("\nCommands: %zu\n", commands.size());
  if (!commands.empty()) std::printf("  %-6s  %s\n", "status", "command");
  for (const std::string &line : commands) {
    const size_t tab = line.find('\t');
    // Without a tab, tab is npos and substr(0, npos) is the whole line, which then appears in the
    // status column with an empty command.
    std::printf("  %-6s  %s\n", line.substr(0, tab).c_str(),
                tab == std::string::npos ? "" : line.substr(tab + 1).c_str());
  }
}

// The panel's refreshes by kind, and the number of runs.
void ShowRefreshesAndRuns(const std::string &root) {
  int full = 0, area = 0, du = 0, lut = 0;
  for (const std::string &line : Lines(Slurp(root + "/log/eink"))) {
    // Only the first number of the line matters here; the coordinates after it are ignored.
    const unsigned long request = std::strtoul(line.c_str(), nullptr, 10);
    // Each comparison adds 0 or 1. A request of another kind adds nothing, so the total printed
    // below is the sum of these four kinds and can be less than the number of log lines.
    full += request == EINK_REQ_UPDATE_FULL;
    area += request == EINK_REQ_UPDATE_AREA;
    du += request == EINK_REQ_UPDATE_AREA_DU;
    lut += request == EINK_REQ_UPDATE_AREA_LUT;
  }
  std::printf("\nRefreshes: %d (full %lu: %d, area %lu: %d, DU %lu: %d, LUT %lu: %d)\n",
              full + area + du + lut, EINK_REQ_UPDATE_FULL, full, EINK_REQ_UPDATE_AREA, area,
              EINK_REQ_UPDATE_AREA_DU, du, EINK_REQ_UPDATE_AREA_LUT, lut);
  const std::vector<std::string> runs = Lines(Slurp(root + "/devsim/runs"));
  std::printf("Runs: %zu\n", runs.size());
}

// Declared ahead because kShow holds its address while its body passes kShow to the parser.
int Show(int argc, char **argv);

}  // namespace

// Show's option callback ignores the index, as json is the only option. A second one would need
// the index to be told apart.
const cli::Command kShow = {
    "devsim",
    "show",
    "DIR",
    "The state of the device DIR: size, version block, OEM project and serial number,\n"
    "partition tables, the device's map (as updpkg info shows them), reboot flag, LED,\n"
    "commands, panel refreshes and runs.",
    {{"json", 0, nullptr, "one JSON object (README: devsim show --json)"}},
    Show};

namespace {

using json = nlohmann::ordered_json;

// The same facts as the text, for scripts: the device reader's description
// (updpkg info --json prints the same), then what the simulation logged.
json ShowJson(const device_reader::Description &description) {
  const std::string &root = description.device.path;
  // The description's keys come first and the simulation's follow in the order they are set, since
  // ordered_json keeps insertion order.
  json out = device_reader::DescriptionJson(description);
  json known = json::array();
  for (const std::vector<unsigned> &p : KernelPartitions(root)) {
    known.push_back({{"number", p[0]}, {"start", p[1]}, {"sectors", p[2]}});
  }
  out["kernelPartitions"] = known;

  out["rebootFlag"] = RebootFlagText(root);
  json flag = json::array(), led = json::array();
  for (const std::string &line : Lines(Slurp(root + "/log/echo"))) {
    // Same split as in ShowFlagAndLed: everything after the last space is the value.
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string file = line.substr(0, space), value = line.substr(space + 1);
    if (file == kLedBrightnessFile) led.push_back({{"value", value}, {"mode", LedMode(value)}});
    if (file == kRebootFlagFile) flag.push_back(value);
  }
  out["rebootFlagWritten"] = flag;
  out["led"] = led;
  json commands = json::array();
  for (const std::string &line : Lines(Slurp(root + "/log/commands"))) {
    const size_t tab = line.find('\t');
    long long status = 0;
    // The status becomes a JSON number when it parses within the range; otherwise its text is kept
    // as a string, so scripts must expect both types.
    const bool numeric = ParseInt(line.substr(0, tab), -1000000, 1000000, &status);
    // A line "0", tab, "sync" becomes status 0 and command "sync"; a line without a tab has an
    // empty command.
    commands.push_back({{"status", numeric ? json(status) : json(line.substr(0, tab))},
                        {"command", tab == std::string::npos ? "" : line.substr(tab + 1)}});
  }
  out["commands"] = commands;
  // Counted as in ShowRefreshesAndRuns, so total is again the sum of the four kinds.
  int full = 0, area = 0, du = 0, lut = 0;
  for (const std::string &line : Lines(Slurp(root + "/log/eink"))) {
    const unsigned long request = std::strtoul(line.c_str(), nullptr, 10);
    full += request == EINK_REQ_UPDATE_FULL;
    area += request == EINK_REQ_UPDATE_AREA;
    du += request == EINK_REQ_UPDATE_AREA_DU;
    lut += request == EINK_REQ_UPDATE_AREA_LUT;
  }
  out["refreshes"] = {
      {"total", full + area + du + lut}, {"full", full}, {"area", area}, {"du", du}, {"lut", lut}};
  out["runs"] = Lines(Slurp(root + "/devsim/runs")).size();
  out["status"] = 0;
  return out;
}

// Returns the parser's status if that ended the command, 1 when the device cannot be resolved or
// described, and 0 once the state is printed.
int Show(int argc, char **argv) {
  bool asJson = false;
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      kShow, argc, argv,
      [&](int, const char *) -> std::string {
        asJson = true;
        return "";
      },
      &operands);
  if (parsed >= 0) return parsed;
  if (operands.size() != 1) return cli::UsageError(kShow, "one DIR is needed");
  const std::string root = operands[0];
  // The panel file marks a folder as a simulated device. Testing it first gives a clear message
  // before the device reader is asked.
  if (!Exists(root + "/devsim/panel")) return Error(root + " is not a device folder");
  device_reader::Device device;
  device_reader::Description description;
  // Describe needs the device that ResolveDevice fills in, so the order matters, and the || skips
  // it when resolving fails.
  if (!device_reader::ResolveDevice("devsim", root.c_str(), &device) ||
      !device_reader::Describe("devsim", device, &description)) {
    return 1;
  }
  // The JSON branch returns before any text is printed, so the output holds nothing but the
  // object.
  if (asJson) {
    std::printf("%s\n", ShowJson(description).dump(2).c_str());
    return 0;
  }
  device_reader::PrintDescription(description);
  ShowKernelPartitions(root);
  ShowFlagAndLed(root);
  ShowCommands(root);
  ShowRefreshesAndRuns(root);
  return 0;
}

}  // namespace

}  // namespace devsim
