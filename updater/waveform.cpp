#include "updater/waveform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/device_paths.h"
#include "platform/os.h"
#include "updater/package_gate.h"
#include "updater/shell.h"

namespace {

constexpr size_t kConfigRoom = 2048;
constexpr size_t kCommandRoom = 256;

// The environment keeps pointers into this text for the rest of the process.
char g_waveformConfig[kConfigRoom + 1];

bool IsIdentifier(const char *name, size_t length) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Names that the dynamic loader, the C library or a shell act on: a card
// that sets them would choose what every later command runs.
bool IsRefusedName(const char *name, size_t length) {
  static const char *const kExact[] = {
      "GCONV_PATH",  "GETCONF_DIR", "HOSTALIASES",
      "LOCALDOMAIN", "LOCPATH",     "MALLOC_TRACE",
      "NIS_PATH",    "NLSPATH",     "RESOLV_HOST_CONF",
      "RES_OPTIONS", "TMPDIR",      "TZDIR",
      "PATH",        "IFS",         "ENV",
      "BASH_ENV",    "CDPATH",      "PS4",
      "SHELLOPTS",   "BASHOPTS",
  };
  static const char *const kPrefixes[] = {"LD_", "BASH_FUNC_"};
  for (const char *refused : kExact) {
    if (strlen(refused) == length && strncmp(name, refused, length) == 0) return true;
  }
  for (const char *prefix : kPrefixes) {
    const size_t n = strlen(prefix);
    if (length >= n && strncmp(name, prefix, n) == 0) return true;
  }
  return false;
}

void AddSetting(char *line) {
  size_t nameLength = 0;
  switch (ClassifyWaveformSetting(line, &nameLength)) {
    case WaveformSetting::kNoEquals:
      // putenv would take a line without "=" as a request to remove a variable.
      printf("wfconf.ini: line without '=' skipped\n");
      return;
    case WaveformSetting::kBadName:
      printf("wfconf.ini: setting with a bad name skipped\n");
      return;
    case WaveformSetting::kRefusedName:
      printf("wfconf.ini: %.*s may not be set from the card, skipped\n",
             static_cast<int>(nameLength), line);
      return;
    case WaveformSetting::kAccepted:
      putenv(line);
      return;
  }
}

bool Present(const char *value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

WaveformSetting ClassifyWaveformSetting(const char *line, size_t *nameLength) {
  const char *equals = strchr(line, '=');
  if (equals == nullptr) return WaveformSetting::kNoEquals;
  *nameLength = static_cast<size_t>(equals - line);
  if (!IsIdentifier(line, *nameLength)) return WaveformSetting::kBadName;
  if (IsRefusedName(line, *nameLength)) return WaveformSetting::kRefusedName;
  return WaveformSetting::kAccepted;
}

bool IsCardFileName(const char *name) {
  if (name[0] == '\0' || name[0] == '/') return false;
  const char *component = name;
  while (true) {
    const char *end = strchr(component, '/');
    const size_t length = end ? static_cast<size_t>(end - component) : strlen(component);
    if (length == 0) return false;
    if ((length == 1 && component[0] == '.') ||
        (length == 2 && component[0] == '.' && component[1] == '.')) {
      return false;
    }
    for (size_t i = 0; i < length; ++i) {
      const char c = component[i];
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '+' || c == '-';
      if (!plain) return false;
    }
    if (end == nullptr) return true;
    component = end + 1;
  }
}

void RunWaveformStep() {
  const char *path = kWaveformConfigFile;
  if (os::access(path, F_OK) != 0) return;
  if (!CardFileVouched(path)) return;
  FILE *file = os::fopen(path, "r");
  if (file == nullptr) return;
  const size_t got = fread(g_waveformConfig, 1, kConfigRoom, file);
  fclose(file);
  g_waveformConfig[got] = '\0';

  for (char *line = strtok(g_waveformConfig, "\r\n"); line != nullptr;
       line = strtok(nullptr, "\r\n")) {
    AddSetting(line);
  }

  const char *info = getenv("wf_info");
  const char *wbf = getenv("wf_wbf");
  const char *cmd = getenv("wf_cmd");
  if (!Present(info) || !Present(wbf)) return;

  const char *names[] = {wbf, info, cmd};
  const int count = Present(cmd) ? 3 : 2;
  for (int i = 0; i < count; ++i) {
    if (!IsCardFileName(names[i])) {
      printf("wfconf.ini: '%s' is not a plain file name on the card, waveform not updated\n",
             names[i]);
      return;
    }
  }

  for (int i = 0; i < count; ++i) {
    char file[kCommandRoom];
    snprintf(file, sizeof file, DEVICE_CARD_FOLDER "/%s", names[i]);
    if (!CardFileVouched(file)) return;
  }

  char command[kCommandRoom] = {0};
  const int length =
      count == 3
          ? snprintf(command, sizeof command,
                     "update-wf " DEVICE_CARD_FOLDER "/%s " DEVICE_CARD_FOLDER
                     "/%s " DEVICE_CARD_FOLDER "/%s ",
                     wbf, info, cmd)
          : snprintf(command, sizeof command,
                     "update-wf " DEVICE_CARD_FOLDER "/%s " DEVICE_CARD_FOLDER "/%s ", wbf, info);
  if (length < 0 || static_cast<size_t>(length) >= sizeof command) {
    printf("wfconf.ini: waveform command longer than %zu characters, not run\n",
           sizeof command - 1);
    return;
  }
  if (RunCmd(command) >= 0) {
    printf("%s success !\n", command);
    os::sleep(1);
  }
}
