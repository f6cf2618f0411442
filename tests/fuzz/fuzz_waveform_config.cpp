// wfconf.ini comes from the update card. Whatever its bytes, no line that
// enters the environment may set a name the loader or a shell acts on, and
// no file name that passes may carry shell syntax or leave the card.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updater/waveform.h"

namespace {

void Check(bool promise) {
  if (!promise) abort();
}

bool StartsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

void CheckSetting(const char *line) {
  size_t nameLength = 0;
  if (ClassifyWaveformSetting(line, &nameLength) != WaveformSetting::kAccepted) return;
  const char *equals = strchr(line, '=');
  Check(equals != nullptr && static_cast<size_t>(equals - line) == nameLength);
  const std::string name(line, nameLength);
  Check(!name.empty() && !(name[0] >= '0' && name[0] <= '9'));
  for (char c : name) Check(isalnum(static_cast<unsigned char>(c)) || c == '_');
  for (const char *refused : {"PATH", "IFS", "ENV", "BASH_ENV", "CDPATH", "PS4", "SHELLOPTS",
                              "BASHOPTS", "GCONV_PATH", "LOCPATH", "NLSPATH", "TMPDIR"}) {
    Check(name != refused);
  }
  Check(!StartsWith(name, "LD_") && !StartsWith(name, "BASH_FUNC_"));
}

void CheckFileName(const char *value) {
  if (!IsCardFileName(value)) return;
  const std::string name(value);
  Check(!name.empty() && name[0] != '/' && name.back() != '/');
  Check(name.find("//") == std::string::npos);
  for (char c : name) {
    Check(isalnum(static_cast<unsigned char>(c)) || strchr("._+-/", c) != nullptr);
  }
  const std::string wrapped = "/" + name + "/";
  Check(wrapped.find("/../") == std::string::npos && wrapped.find("/./") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The step reads at most 2048 bytes, and a NUL ends the text.
  char text[2049] = {0};
  memcpy(text, data, size < 2048 ? size : 2048);
  CheckFileName(text);
  char *save = nullptr;
  for (char *line = strtok_r(text, "\r\n", &save); line != nullptr;
       line = strtok_r(nullptr, "\r\n", &save)) {
    CheckSetting(line);
    const char *equals = strchr(line, '=');
    if (equals != nullptr) CheckFileName(equals + 1);
  }
  return 0;
}
